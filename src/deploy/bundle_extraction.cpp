#include "deploy/bundle_extraction.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/logger.hpp"
#include "os/files.hpp"
#include "os/os_error.hpp"

namespace agent::deploy {
namespace {

namespace fs = std::filesystem;

using Archive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string archive_error(struct archive* archive) {
  const char* text = archive_error_string(archive);
  return text != nullptr ? text : "unknown error";
}

// An archive of no entries: only the end-of-central-directory record (and its comment), which
// the ZIP reader does not recognise as an archive.
bool is_empty_zip(std::string_view bytes) {
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  return bytes.size() >= 22 && bytes.size() <= 22 + 0xffff && bytes.starts_with("PK\x05\x06") && u16(8) == 0 &&
         u16(10) == 0 && u16(20) == bytes.size() - 22;
}

bool is_empty_zip_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size < 22 || size > 22 + 0xffff) return false;
  std::string bytes(size, '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return false;
  return is_empty_zip(bytes);
}

bool is_folder_name(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

bool is_unsafe_type(struct archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  return type == AE_IFLNK || type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK ||
         archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
}

// Copies the entry's content into the file; the unpacked bytes of the whole archive so far
// are counted in `total` against the limit.
Status copy_content(struct archive* archive, BundleFile& file, std::uint64_t& total, const ExtractionLimits& limits) {
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(archive, buffer, sizeof buffer);
    if (n == 0) return Ok{};
    if (n < 0) return Error{archive_error(archive)};
    total += static_cast<std::uint64_t>(n);
    if (total > limits.total_bytes) {
      return Error{fmt::format("the bundle unpacks to more than {} bytes", limits.total_bytes)};
    }
    if (auto written = file.append(std::string_view(buffer, static_cast<std::size_t>(n))); !written) return written;
  }
}

bool extract_file(struct archive* archive, const std::string& target, std::string_view program_id,
                  std::uint64_t& total, const ExtractionLimits& limits, BundleFolder& out) {
  const fs::path parent = fs::path(target).parent_path();
  if (!parent.empty() && !out.exists(parent)) {
    if (auto created = out.create_folders(parent); !created) {
      log::error("Failed to create parent directory '{}': {}", parent.string(), created.error());
      return false;
    }
  }
  log::info("Extracting file: '{}' for program {}", target, program_id);
  auto file = out.create_file(target);
  if (!file) {
    log::error("Failed to create file '{}': {}", target, file.error());
    return false;
  }
  if (auto copied = copy_content(archive, **file, total, limits); !copied) {
    log::error("Failed to copy content to file '{}': {}", target, copied.error());
    return false;
  }
  return true;
}

// The entries of an opened archive, through the rules, into `out`.
bool extract_entries(struct archive* archive, const fs::path& folder, std::string_view program_id,
                     const ExtractionLimits& limits, BundleFolder& out) {
  log::info("Starting file extraction to '{}' for program {}", folder.string(), program_id);
  std::uint64_t total = 0;
  for (std::uint64_t index = 0;; ++index) {
    struct archive_entry* entry = nullptr;
    const int read = archive_read_next_header(archive, &entry);
    if (read == ARCHIVE_EOF) break;
    if (read < ARCHIVE_WARN) {
      log::error("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                 archive_error(archive));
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
      if (auto created = out.create_folders(target); !created) {
        log::error("Failed to create directory '{}': {}", target, created.error());
        return false;
      }
      continue;
    }
    if (!extract_file(archive, target, program_id, total, limits, out)) return false;
  }
  log::info("File extraction complete for program {}", program_id);
  return true;
}

bool log_empty_extraction(const fs::path& folder, std::string_view program_id) {
  log::info("Starting file extraction to '{}' for program {}", folder.string(), program_id);
  log::info("File extraction complete for program {}", program_id);
  return true;
}

Archive zip_reader() {
  Archive archive(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip_seekable(archive.get());
  return archive;
}

// A file of the program's folder on disk.
class DiskFile final : public BundleFile {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  Status append(std::string_view bytes) override { return os::write_fully(fd_.get(), bytes); }

 private:
  os::FileDescriptor fd_;
};

}  // namespace

bool DiskFolder::exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status DiskFolder::create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error{ec.message()};
  return Ok{};
}

Result<std::unique_ptr<BundleFile>> DiskFolder::create_file(const fs::path& path) {
  // O_NOFOLLOW: the folder holds no links, and a file is never written through one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error{os::os_error_text(errno)};
  return std::unique_ptr<BundleFile>(std::make_unique<DiskFile>(fd));
}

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
  Archive archive = zip_reader();
  if (archive_read_open_filename(archive.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    if (is_empty_zip_file(archive_path)) return log_empty_extraction(folder, program_id);
    log::error("Failed to open ZIP archive for program {}: {}", program_id, archive_error(archive.get()));
    return false;
  }
  DiskFolder disk;
  return extract_entries(archive.get(), folder, program_id, limits, disk);
}

bool extract_bundle(std::string_view bundle, const fs::path& folder, std::string_view program_id,
                    const ExtractionLimits& limits, BundleFolder& out) {
  Archive archive = zip_reader();
  if (archive_read_open_memory(archive.get(), bundle.data(), bundle.size()) != ARCHIVE_OK) {
    if (is_empty_zip(bundle)) return log_empty_extraction(folder, program_id);
    log::error("Failed to open ZIP archive for program {}: {}", program_id, archive_error(archive.get()));
    return false;
  }
  return extract_entries(archive.get(), folder, program_id, limits, out);
}

}  // namespace agent::deploy
