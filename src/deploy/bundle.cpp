#include "deploy/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/logger.hpp"
#include "net/url.hpp"
#include "os/os_error.hpp"

namespace agent::deploy {
namespace {

namespace fs = std::filesystem;

// A file descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The temporary bundle file, removed when the step ends whatever its outcome.
struct TemporaryFile {
  fs::path path;
  Descriptor descriptor;
  ~TemporaryFile() { ::unlink(path.c_str()); }
};

Result<std::unique_ptr<TemporaryFile>> temporary_file_in(const fs::path& directory) {
  std::string pattern = (directory / ".bundle-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Error{os::os_error_text(errno)};
  return std::unique_ptr<TemporaryFile>(new TemporaryFile{fs::path(pattern), Descriptor(fd)});
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{os::os_error_text(errno)};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

std::string status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return reason == "<unknown-status>" ? fmt::format("{}", status) : fmt::format("{} {}", status, std::string_view(reason));
}

using Archive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string archive_error(struct archive* archive) {
  const char* text = archive_error_string(archive);
  return text != nullptr ? text : "unknown error";
}

// An archive of no entries: only the end-of-central-directory record (and its comment), which
// the ZIP reader does not recognise as an archive.
bool is_empty_zip(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size < 22 || size > 22 + 0xffff) return false;
  std::string bytes(size, '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return false;
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  return bytes.compare(0, 4, "PK\x05\x06") == 0 && u16(8) == 0 && u16(10) == 0 && u16(20) == size - 22;
}

bool is_folder_name(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

bool is_unsafe_type(struct archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  return type == AE_IFLNK || type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK ||
         archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
}

// Copies the entry's content into the file; the unpacked bytes of the whole archive so far
// are counted in `total` against the limit.
Status copy_content(struct archive* archive, int fd, std::uint64_t& total, const ExtractionLimits& limits) {
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(archive, buffer, sizeof buffer);
    if (n == 0) return Ok{};
    if (n < 0) return Error{archive_error(archive)};
    total += static_cast<std::uint64_t>(n);
    if (total > limits.total_bytes) {
      return Error{fmt::format("the bundle unpacks to more than {} bytes", limits.total_bytes)};
    }
    if (auto written = write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n))); !written) return written;
  }
}

bool extract_file(struct archive* archive, const std::string& target, std::string_view program_id,
                  std::uint64_t& total, const ExtractionLimits& limits) {
  const fs::path parent = fs::path(target).parent_path();
  struct stat st {};
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      log::error("Failed to create parent directory '{}': {}", parent.string(), ec.message());
      return false;
    }
  }
  log::info("Extracting file: '{}' for program {}", target, program_id);
  // O_NOFOLLOW: the folder holds no links, and a file is never written through one.
  Descriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    log::error("Failed to create file '{}': {}", target, os::os_error_text(errno));
    return false;
  }
  if (auto copied = copy_content(archive, file.get(), total, limits); !copied) {
    log::error("Failed to copy content to file '{}': {}", target, copied.error());
    return false;
  }
  return true;
}

}  // namespace

std::string ensure_trailing_slash(std::string text) {
  if (text.empty() || text.back() == '/' || text.back() == '\\') return text;
  return text + "/";
}

std::string get_program_base_path() { return ensure_trailing_slash(std::string(PROGRAMS_DIR)); }

bool names_a_program_folder(std::string_view program_id) {
  return !program_id.empty() && program_id != "." && program_id != ".." && program_id != LOG_POSITIONS_FOLDER &&
         program_id.find('/') == std::string_view::npos && program_id.find('\0') == std::string_view::npos;
}

bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
  int depth = 0;
  bool names_something = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
      names_something = true;
    }
    start = slash + 1;
  }
  return names_something;
}

Status recreate_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return Error{ec.message()};
  }
  if (::mkdir(path.c_str(), 0777) != 0) return Error{os::os_error_text(errno)};
  return Ok{};
}

bool extract_bundle(const fs::path& archive_path, const fs::path& folder, std::string_view program_id,
                    const ExtractionLimits& limits) {
  Archive archive(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip_seekable(archive.get());
  if (archive_read_open_filename(archive.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    if (is_empty_zip(archive_path)) {
      log::info("Starting file extraction to '{}' for program {}", folder.string(), program_id);
      log::info("File extraction complete for program {}", program_id);
      return true;
    }
    log::error("Failed to open ZIP archive for program {}: {}", program_id, archive_error(archive.get()));
    return false;
  }
  log::info("Starting file extraction to '{}' for program {}", folder.string(), program_id);
  std::uint64_t total = 0;
  for (std::uint64_t index = 0;; ++index) {
    struct archive_entry* entry = nullptr;
    const int read = archive_read_next_header(archive.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read < ARCHIVE_WARN) {
      log::error("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                 archive_error(archive.get()));
      return false;
    }
    if (index >= limits.entries) {
      log::error("Failed to get file at index {} from zip for program {}: the bundle holds more than {} entries",
                 index, program_id, limits.entries);
      return false;
    }
    if (archive_entry_is_encrypted(entry)) {
      log::error("Failed to get file at index {} from zip for program {}: the entry is encrypted", index, program_id);
      return false;
    }
    const char* stored = archive_entry_pathname(entry);
    const std::string name = stored != nullptr ? stored : "";
    if (!is_safe_entry_name(name) || is_unsafe_type(entry)) {
      log::info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, program_id);
      continue;
    }
    const std::string target = folder.string() + "/" + name;
    if (is_folder_name(name) || archive_entry_filetype(entry) == AE_IFDIR) {
      log::info("Creating directory: '{}' for program {}", target, program_id);
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) {
        log::error("Failed to create directory '{}': {}", target, ec.message());
        return false;
      }
      continue;
    }
    if (!extract_file(archive.get(), target, program_id, total, limits)) return false;
  }
  log::info("File extraction complete for program {}", program_id);
  return true;
}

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
  auto sink = [fd](std::string_view bytes) { return write_all(fd, bytes); };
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
