#include "deploy/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <memory>

#include "core/logger.hpp"
#include "net/url.hpp"
#include "os/files.hpp"
#include "os/os_error.hpp"

namespace agent::deploy {
namespace {

namespace fs = std::filesystem;

// The temporary bundle file, removed when the step ends whatever its outcome.
struct TemporaryFile {
  fs::path path;
  os::FileDescriptor descriptor;
  ~TemporaryFile() { ::unlink(path.c_str()); }
};

Result<std::unique_ptr<TemporaryFile>> temporary_file_in(const fs::path& directory) {
  std::string pattern = (directory / ".bundle-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Error{os::os_error_text(errno)};
  return std::unique_ptr<TemporaryFile>(new TemporaryFile{fs::path(pattern), os::FileDescriptor(fd)});
}

std::string status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return reason == "<unknown-status>" ? fmt::format("{}", status) : fmt::format("{} {}", status, std::string_view(reason));
}

}  // namespace

boost::asio::awaitable<bool> download_and_extract_zip(std::string program_id, std::string bundle_url,
                                                      BundleOptions options) {
  log::info("About to process bundle file for program {}", program_id);
  const std::string shown_url = net::without_query(bundle_url);
  if (!names_a_program_folder(program_id)) {
    log::error("Refusing the bundle of program '{}': the program id cannot name a program folder", program_id);
    co_return false;
  }
  auto bundle = temporary_file_in(options.programs_dir);
  if (!bundle) {
    log::error("Failed to create a temporary file for the bundle in '{}': {}", options.programs_dir.string(),
               bundle.error());
    co_return false;
  }
  const int fd = (*bundle)->descriptor.get();
  auto sink = [fd](std::string_view bytes) { return os::write_fully(fd, bytes); };
  auto downloaded = co_await net::download(bundle_url, std::move(sink), options.download);
  if (!downloaded) {
    log::error("Failed to download ZIP from {}: {}", shown_url, downloaded.error());
    co_return false;
  }
  if (downloaded->status < 200 || downloaded->status > 299) {
    log::error("Failed to download ZIP: {} returned status {}", shown_url, status_text(downloaded->status));
    co_return false;
  }
  if (downloaded->body_failure) {
    log::error("Failed to read bytes from HTTP response: {}", *downloaded->body_failure);
    co_return false;
  }
  log::info("Bundle downloaded successfully for program {}", program_id);

  const fs::path folder = options.programs_dir / program_id;
  log::info("Preparing bundle directory at '{}'", folder.string());
  if (auto recreated = recreate_directory(folder); !recreated) {
    log::error("Failed to recreate directory '{}': {}", folder.string(), recreated.error());
    co_return false;
  }
  co_return extract_bundle((*bundle)->path, folder, program_id, options.limits);
}

}  // namespace agent::deploy
