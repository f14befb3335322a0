#pragma once
// Program bundles: a ZIP archive of the program's files, downloaded over HTTPS into a temporary
// file beside the program folders and unpacked into the program's folder, which the program's
// container mounts. Entries that could land outside the folder, symlinks and devices are
// skipped. Download and extraction are bounded in size and in silence.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/http_download.hpp"

namespace agent::deploy {

inline constexpr std::string_view PROGRAMS_DIR = "/opt/plovane/programs";
// The folder of the log positions files, among the program folders.
inline constexpr std::string_view LOG_POSITIONS_FOLDER = "log_positions";

struct ExtractionLimits {
  std::uint64_t total_bytes = 2ull * 1024 * 1024 * 1024;  // of all entries, unpacked
  std::uint64_t entries = 100000;
};

struct BundleOptions {
  std::filesystem::path programs_dir{PROGRAMS_DIR};
  net::DownloadOptions download;
  ExtractionLimits limits;
};

// "" stays ""; a text ending in "/" or "\" stays; any other gets "/".
std::string ensure_trailing_slash(std::string text);
// "/opt/plovane/programs/".
std::string get_program_base_path();

// Whether the id can be one plain folder name among the program folders.
bool names_a_program_folder(std::string_view program_id);
// Whether an entry name stays inside the folder: not absolute, no NUL, never climbing above it
// ("." and empty parts count as nothing, ".." as one level up), and naming something.
bool is_safe_entry_name(std::string_view name);

// Removes whatever is at `path`, then makes it an empty folder (its parent must exist).
Status recreate_directory(const std::filesystem::path& path);

// Unpacks the ZIP archive at `archive` into `folder`, which exists. Logs every step; a failure
// has been logged when it returns false.
bool extract_bundle(const std::filesystem::path& archive, const std::filesystem::path& folder,
                    std::string_view program_id, const ExtractionLimits& limits);

// The whole bundle step; every failure has been logged when it returns false.
boost::asio::awaitable<bool> download_and_extract_zip(std::string program_id, std::string bundle_url,
                                                      BundleOptions options = {});

}  // namespace agent::deploy
