#pragma once
// Program bundles: a ZIP archive of the program's files, downloaded over HTTPS into a temporary
// file among the program folders and unpacked into a staging folder beside the program's folder,
// on the same file system. The staging folder takes the program folder's place in one rename once
// the program's old container is gone, so a running program never sees another bundle's files and
// a deployment that fails leaves the folder as it was. Download and extraction are bounded in size
// and in silence.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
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

// An unpacked bundle in its staging folder, waiting to take the program folder's place; removed
// with all it holds unless put in place.
class StagedBundle {
 public:
  StagedBundle(std::filesystem::path staging, std::filesystem::path folder)
      : staging_(std::move(staging)), folder_(std::move(folder)) {}
  StagedBundle(StagedBundle&& other) noexcept;
  StagedBundle& operator=(StagedBundle&&) = delete;
  ~StagedBundle();

  const std::filesystem::path& staging() const { return staging_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Exchanges the staging folder with the program's folder in one rename (or moves it there when
  // there is none yet) and removes the previous content. On failure nothing has changed.
  Status put_in_place();
  // Removes the staging folder with all it holds, unless put in place.
  void discard();

 private:
  std::filesystem::path staging_;  // empty once put in place
  std::filesystem::path folder_;
};

// The whole bundle step up to the staging folder; every failure has been logged when it returns
// none, and nothing of it is left behind. The download shares the runtime's thread; the files
// are written on the blocking pool.
boost::asio::awaitable<std::optional<StagedBundle>> download_and_extract_zip(std::string program_id,
                                                                            std::string bundle_url,
                                                                            BundleOptions options = {});

// put_in_place and discard for a coroutine, on the blocking pool: either may remove a whole
// program's files. `staged` stays the caller's; nothing else may use it meanwhile.
boost::asio::awaitable<Status> put_in_place_on_pool(StagedBundle& staged);
boost::asio::awaitable<void> discard_on_pool(StagedBundle& staged);

// Removes what a deployment cut short (a kill, a power loss) left among the program folders:
// bundle downloads and staging folders. Run before a deployment can start.
void remove_deployment_leftovers(const std::filesystem::path& programs_dir = std::filesystem::path(PROGRAMS_DIR));

}  // namespace agent::deploy
