#pragma once
// Facts about the running kernel for the cloud's device description. Nothing is cached.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::os {

struct UnameInfo {
  std::string identification;  // all of `uname -a`'s output, final line break included
  std::string release;         // all of `uname -r`'s output
};

// Runs `uname -a`, then `uname -r`, each output taken whole with invalid UTF-8 replaced.
// Exit statuses and standard error are not looked at; the only failure is a `uname` that
// can't be started (then the second run is not tried).
boost::asio::awaitable<Result<UnameInfo>> get_uname_info();

// "/boot/config-{release}" with white space trimmed from both ends of the release.
std::filesystem::path kernel_config_path(std::string_view release);
// The file's whole text. A path that can't be examined fails with "Kernel config not
// found"; a read error or text that is not UTF-8 fails with the reading error.
Result<std::string> read_kernel_config(const std::filesystem::path& path);
// read_kernel_config(kernel_config_path(release)).
Result<std::string> get_kernel_config(std::string_view release);

}  // namespace agent::os
