#pragma once
// Program bundles: a ZIP archive of the program's files, downloaded over HTTPS into a temporary
// file beside the program folders and unpacked into the program's folder, which the program's
// container mounts. Download and extraction are bounded in size and in silence.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "deploy/bundle_extraction.hpp"
#include "net/http_download.hpp"

namespace agent::deploy {

struct BundleOptions {
  std::filesystem::path programs_dir{PROGRAMS_DIR};
  net::DownloadOptions download;
  ExtractionLimits limits;
};

// The whole bundle step; every failure has been logged when it returns false.
boost::asio::awaitable<bool> download_and_extract_zip(std::string program_id, std::string bundle_url,
                                                      BundleOptions options = {});

}  // namespace agent::deploy
