/*
 * Downloads a bundle into a temporary file named with BUNDLE_DOWNLOAD_PREFIX. unpack_into_staging
 * then extracts it on the blocking pool into a folder named with STAGING_FOLDER_PREFIX, and
 * StagedBundle later swaps that folder with the program folder. TemporaryFile and StagedBundle
 * remove their paths in destructors, so every early return cleans up. remove_deployment_leftovers
 * looks for the same two prefixes.
 */
#include "deploy/bundle.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "core/logger.hpp"
#include "net/url.hpp"
#include "os/files.hpp"
#include "os/os_error.hpp"
#include "sync/blocking.hpp"

namespace agent::deploy {
namespace {

namespace fs = std::filesystem;

// The downloaded bundle, removed when the step ends whatever its outcome.
struct TemporaryFile {
  fs::path path;
  os::FileDescriptor descriptor;
  // Runs when download_and_extract_zip returns after a failed download, or when
  // unpack_into_staging's parameter goes out of scope, whether unpacking succeeded or not.
  ~TemporaryFile() { ::unlink(path.c_str()); }
};

Result<std::unique_ptr<TemporaryFile>> temporary_file_in(const fs::path& directory) {
  // mkostemp replaces the trailing six X's in place, so `pattern` holds the real name afterwards;
  // O_CLOEXEC keeps the descriptor out of child processes.
  std::string pattern = (directory / BUNDLE_DOWNLOAD_PREFIX).string() + "XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Error{os::os_error_text(errno)};
  return std::unique_ptr<TemporaryFile>(new TemporaryFile{fs::path(pattern), os::FileDescriptor(fd)});
}

// A new empty folder with a name of its own, made with mode 0777 less the umask like the
// program folder it stands in for (mkdtemp would make it 0700).
Result<fs::path> make_staging_folder(const fs::path& programs_dir) {
  std::random_device random;
  // Sixteen random names are tried, e.g. random() 48879 gives the suffix 0000beef; only EEXIST
  // moves on to the next, and any other mkdir error ends at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path path = programs_dir / fmt::format("{}{:08x}", STAGING_FOLDER_PREFIX, random());
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return Error{os::os_error_text(errno)};
  }
  return Error{"no free name for a staging folder"};
}

std::string status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // obsolete_reason names known codes, so 404 gives "404 Not Found", while a code it does not know
  // gives the bare number.
  return reason == "<unknown-status>" ? fmt::format("{}", status) : fmt::format("{} {}", status, std::string_view(reason));
}

// The download into `file`; every failure logged.
boost::asio::awaitable<bool> download_bundle(const std::string& bundle_url, int file, const net::DownloadOptions& options) {
  const std::string shown_url = net::without_query(bundle_url);
  auto sink = [file](std::string_view bytes) { return os::write_fully(file, bytes); };
  auto downloaded = co_await net::download(bundle_url, std::move(sink), options);
  if (!downloaded) {
    log::error("Failed to download ZIP from {}: {}", shown_url, downloaded.error());
    co_return false;
  }
  // The status is checked before body_failure, so a non-2xx reply is reported by its status even
  // when body_failure is also set.
  if (downloaded->status < 200 || downloaded->status > 299) {
    log::error("Failed to download ZIP: {} returned status {}", shown_url, status_text(downloaded->status));
    co_return false;
  }
  if (downloaded->body_failure) {
    log::error("Failed to read bytes from HTTP response: {}", *downloaded->body_failure);
    co_return false;
  }
  co_return true;
}

// The downloaded bundle unpacked into a new staging folder, which a failure removes; the
// download goes at the end either way. Blocking file work all of it, for the blocking pool.
std::optional<StagedBundle> unpack_into_staging(std::unique_ptr<TemporaryFile> bundle, const std::string& program_id,
                                                const BundleOptions& options) {
  // folder is the program's final place; files are written into the staging folder and reach
  // folder only through put_in_place.
  const fs::path folder = options.programs_dir / program_id;
  log::info("Preparing bundle directory at '{}'", folder.string());
  auto staging = make_staging_folder(options.programs_dir);
  if (!staging) {
    log::error("Failed to recreate directory '{}': {}", folder.string(), staging.error());
    return std::nullopt;
  }
  // From here on, each early return destroys `staged`, whose destructor removes the staging
  // folder.
  StagedBundle staged(std::move(*staging), folder);
  auto archive = open_archive_file(bundle->path);
  if (!archive) {
    log::error("Failed to open ZIP archive for program {}: {}", program_id, archive.error());
    return std::nullopt;
  }
  DiskFolder out(staged.staging());
  if (!extract_bundle(**archive, folder, program_id, options.limits, out)) return std::nullopt;
  return std::optional<StagedBundle>(std::move(staged));
}

}  // namespace

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : staging_(std::move(other.staging_)), folder_(std::move(other.folder_)) {
  // Cleared so that the moved-from object's destructor does not remove the folder this one now
  // owns.
  other.staging_.clear();
}

StagedBundle::~StagedBundle() { discard(); }

void StagedBundle::discard() {
  if (staging_.empty()) return;
  std::error_code ignored;
  fs::remove_all(staging_, ignored);
  staging_.clear();
}

Status StagedBundle::put_in_place() {
  // RENAME_EXCHANGE swaps both paths in one step. It fails with ENOENT when the program folder
  // does not exist yet, as on a first deployment, and then a plain rename moves the staging folder
  // in.
  if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0) {
    // Any other error, or a failed fallback rename, returns with both folders untouched and
    // staging_ kept, so the destructor still removes the staging folder.
    if (errno != ENOENT || ::rename(staging_.c_str(), folder_.c_str()) != 0) return Error{os::os_error_text(errno)};
    staging_.clear();
    return Ok{};
  }
  // The previous content now sits in the staging folder.
  std::error_code ec;
  fs::remove_all(staging_, ec);
  // Only a warning: the new content is already in place, and the leftover's prefix lets
  // remove_deployment_leftovers clear it later.
  if (ec) log::warn("Could not remove the previous content of '{}' from '{}': {}", folder_.string(), staging_.string(), ec.message());
  staging_.clear();
  return Ok{};
}

boost::asio::awaitable<std::optional<StagedBundle>> download_and_extract_zip(std::string program_id,
                                                                            std::string bundle_url,
                                                                            BundleOptions options) {
  log::info("About to process bundle file for program {}", program_id);
  // Checked before any file is made, since the id becomes a path component under programs_dir.
  if (!names_a_program_folder(program_id)) {
    log::error("Refusing the bundle of program '{}': the program id cannot name a program folder", program_id);
    co_return std::nullopt;
  }
  auto bundle = temporary_file_in(options.programs_dir);
  if (!bundle) {
    log::error("Failed to create a temporary file for the bundle in '{}': {}", options.programs_dir.string(),
               bundle.error());
    co_return std::nullopt;
  }
  if (!co_await download_bundle(bundle_url, (*bundle)->descriptor.get(), options.download)) co_return std::nullopt;
  log::info("Bundle downloaded successfully for program {}", program_id);
  // By reference: this frame, which holds all it uses, waits for it to finish.
  const auto unpack = [&] { return unpack_into_staging(std::move(*bundle), program_id, options); };
  co_return co_await sync::run_blocking(unpack);
}

boost::asio::awaitable<Status> put_in_place_on_pool(StagedBundle& staged) {
  const auto put = [&] { return staged.put_in_place(); };
  co_return co_await sync::run_blocking(put);
}

boost::asio::awaitable<void> discard_on_pool(StagedBundle& staged) {
  // Skips the pool round trip when the bundle was already put in place or discarded.
  if (staged.staging().empty()) co_return;
  const auto discard = [&] {
    staged.discard();
    return Ok{};
  };
  co_await sync::run_blocking(discard);
}

void remove_deployment_leftovers(const fs::path& programs_dir) {
  std::vector<fs::path> leftovers;
  std::error_code ec;
  // The error_code overloads keep iteration from throwing, and an error stops the loop; matches
  // are collected first so that removing them doesn't disturb the iterator.
  for (fs::directory_iterator it(programs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(BUNDLE_DOWNLOAD_PREFIX) || name.starts_with(STAGING_FOLDER_PREFIX)) {
      leftovers.push_back(it->path());
    }
  }
  // A missing programs directory means there is nothing to clean, so no warning is logged.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn("Could not look for what interrupted deployments left in '{}': {}", programs_dir.string(), ec.message());
  }
  for (const fs::path& leftover : leftovers) {
    std::error_code removed;
    fs::remove_all(leftover, removed);
    if (removed) {
      log::warn("Could not remove '{}', left by an interrupted deployment: {}", leftover.string(), removed.message());
    } else {
      log::info("Removed '{}', left by an interrupted deployment", leftover.string());
    }
  }
}

}  // namespace agent::deploy
