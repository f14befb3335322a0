/*
 * Unpacks a ZIP bundle entry by entry into a BundleFolder, logging each step. extract_bundle opens
 * the archive with the entry limit. An Extraction then walks the entries in archive order. Entries
 * with unsafe names, or with a link, device, FIFO or socket type, are skipped with a log line.
 * Folder entries become folders, and every other entry is streamed block by block into a file made
 * through the folder. The first failure ends the run with false, and entries already written stay
 * in place. DiskFolder maps relative paths onto its root on disk, and the name helpers decide
 * which program ids and entry names are accepted.
 */
#include "deploy/bundle_extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/logger.hpp"
#include "os/files.hpp"
#include "os/os_error.hpp"

namespace agent::deploy {
namespace {

namespace fs = std::filesystem;

// A name ending in either '/' or '\' counts as a folder entry, although is_safe_entry_name splits
// parts only on '/'.
bool is_folder_name(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

// Links, devices, FIFOs and sockets, as the Unix mode of the entry tells.
bool is_unsafe_type(const zip::DirectoryRecord& record) {
  // These are the file-type bits of the Unix mode. A type of 0 means the record carries no Unix
  // type, and it passes. Example: a symlink mode 0120777 masks to 0120000, which is neither
  // REGULAR nor FOLDER, so it is unsafe.
  constexpr std::uint32_t TYPE = 0170000, REGULAR = 0100000, FOLDER = 0040000;
  const std::uint32_t type = record.unix_mode() & TYPE;
  return type != 0 && type != REGULAR && type != FOLDER;
}

// One extraction: the entries in order, through the rules, into `out`.
class Extraction {
 public:
  Extraction(ZipEntries& entries, const fs::path& folder, std::string_view program_id, const ExtractionLimits& limits,
             BundleFolder& out)
      : entries_(entries), folder_(folder.string()), program_id_(program_id), limits_(limits), out_(out) {}

  // Calls next() once per index, up to entries_.count(), so records arrive in archive order.
  // index_ is a member so that failed_to_get can name the failing entry. Skipped entries never
  // fail the run, but any other failure returns false at once.
  bool run() {
    log::info("Starting file extraction to '{}' for program {}", folder_, program_id_);
    for (index_ = 0; index_ < entries_.count(); ++index_) {
      auto record = entries_.next();
      if (!record) return failed_to_get(record.error().message);
      // An encrypted entry stops the whole extraction rather than being skipped.
      if (record->is_encrypted()) return failed_to_get("the entry is encrypted");
      const std::string& name = record->name;
      // Unsafe names go through shown_entry_name, so control bytes in them cannot break the log
      // line.
      if (!is_safe_entry_name(name) || is_unsafe_type(*record)) {
        log::info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}", shown_entry_name(name),
                  program_id_);
        continue;
      }
      // create_folders also makes missing parents, so folder entries may come in any order.
      if (is_folder_name(name) || record->has_folder_attributes()) {
        log::info("Creating directory: '{}' for program {}", shown(name), program_id_);
        if (auto created = out_.create_folders(name); !created) {
          log::error("Failed to create directory '{}': {}", shown(name), created.error());
          return false;
        }
        continue;
      }
      if (!extract_file(*record)) return false;
    }
    log::info("File extraction complete for program {}", program_id_);
    return true;
  }

 private:
  // Always returns false, so callers can write `return failed_to_get(...)`.
  bool failed_to_get(std::string_view why) const {
    log::error("Failed to get file at index {} from zip for program {}: {}", index_, program_id_, why);
    return false;
  }

  // The path in the program's folder, for log lines.
  std::string shown(const fs::path& relative) const { return folder_ + "/" + shown_entry_name(relative.string()); }

  // The entry's content is opened and its first block decoded before the file is made, so that
  // data the reader cannot decode fails as the entry it is.
  bool extract_file(const zip::DirectoryRecord& record) {
    auto content = entries_.content(record);
    if (!content) return failed_to_get(content.error().message);
    auto block = content->next();
    if (!block) return failed_to_get(block.error().message);
    // Parents are made on demand, because an archive need not list a folder entry before the files
    // inside it.
    const fs::path parent = fs::path(record.name).parent_path();
    if (!parent.empty() && !out_.exists(parent)) {
      if (auto created = out_.create_folders(parent); !created) {
        log::error("Failed to create parent directory '{}': {}", shown(parent), created.error());
        return false;
      }
    }
    log::info("Extracting file: '{}' for program {}", shown(record.name), program_id_);
    // create_file empties an existing file, so a later entry with the same name replaces the
    // earlier content.
    auto file = out_.create_file(record.name);
    if (!file) {
      log::error("Failed to create file '{}': {}", shown(record.name), file.error());
      return false;
    }
    // An empty block ends the content. The first block was read before the file was made, so an
    // empty entry still yields an empty file.
    while (!block->empty()) {
      // unpacked_ sums over all entries of the run, so the limit bounds the whole bundle. Example:
      // with 2 GiB, a block that takes the sum from 2 GiB - 10 to 2 GiB + 90 fails before it is
      // written.
      unpacked_ += block->size();
      if (unpacked_ > limits_.total_bytes) {
        log::error("Failed to copy content to file '{}': the bundle unpacks to more than {} bytes", shown(record.name),
                   limits_.total_bytes);
        return false;
      }
      if (auto written = (*file)->append(*block); !written) {
        log::error("Failed to copy content to file '{}': {}", shown(record.name), written.error());
        return false;
      }
      block = content->next();
      if (!block) return failed_to_get(block.error().message);
    }
    return true;
  }

  ZipEntries& entries_;
  const std::string folder_;
  // A view, so the caller's id must outlive the Extraction; extract_bundle only uses it during
  // run().
  const std::string_view program_id_;
  const ExtractionLimits& limits_;
  BundleFolder& out_;
  std::uint64_t index_ = 0;
  std::uint64_t unpacked_ = 0;
};

// A file of a folder on disk.
class DiskFile final : public BundleFile {
 public:
  // The descriptor is held in fd_ for as long as the DiskFile lives.
  explicit DiskFile(int fd) : fd_(fd) {}
  Status append(std::string_view bytes) override { return os::write_fully(fd_.get(), bytes); }

 private:
  os::FileDescriptor fd_;
};

}  // namespace

// Joins as text rather than with path operator/, so even a relative path starting with '/' stays
// under the root instead of replacing it.
std::string DiskFolder::on_disk(const fs::path& relative) const { return root_.string() + "/" + relative.string(); }

bool DiskFolder::exists(const fs::path& relative) {
  struct stat st {};
  // stat follows links, so a link whose target exists counts as existing.
  return ::stat(on_disk(relative).c_str(), &st) == 0;
}

Status DiskFolder::create_folders(const fs::path& relative) {
  std::error_code ec;
  fs::create_directories(on_disk(relative), ec);
  // The error_code overload is used, so failures come back as their message text instead of being
  // thrown.
  if (ec) return Error{ec.message()};
  return Ok{};
}

Result<std::unique_ptr<BundleFile>> DiskFolder::create_file(const fs::path& relative) {
  // O_NOFOLLOW: the folder holds no links, and a file is never written through one.
  const int fd = ::open(on_disk(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  // errno is read directly after open, before another call can change it.
  if (fd < 0) return Error{os::os_error_text(errno)};
  return std::unique_ptr<BundleFile>(std::make_unique<DiskFile>(fd));
}

std::string ensure_trailing_slash(std::string text) {
  if (text.empty() || text.back() == '/' || text.back() == '\\') return text;
  return text + "/";
}

std::string get_program_base_path() { return ensure_trailing_slash(std::string(PROGRAMS_DIR)); }

bool names_a_program_folder(std::string_view program_id) {
  // Example: ".staging-x" and "a/b" are refused and "app" is accepted.
  return !program_id.empty() && program_id != "." && program_id != ".." && program_id != LOG_POSITIONS_FOLDER &&
         !program_id.starts_with(BUNDLE_DOWNLOAD_PREFIX) && !program_id.starts_with(STAGING_FOLDER_PREFIX) &&
         program_id.find('/') == std::string_view::npos && program_id.find('\0') == std::string_view::npos;
}

// Keeps a depth over the '/'-separated parts. Example: "a/../b" goes 1, 0, 1 and passes;
// "a/../../b" reaches -1 and fails; "./" never names anything and fails. Backslashes are ordinary
// bytes here.
bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
  int depth = 0;
  bool names_something = false;
  std::size_t start = 0;
  // Using <= lets the loop see the empty last part after a trailing slash. When find gives npos,
  // min clamps it to size, start becomes size + 1 and the loop ends.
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

std::string shown_entry_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Example: a line break shows as \x0a. Bytes 0x80 and above pass through, so UTF-8 names stay
    // readable.
    if (byte < 0x20 || byte == 0x7f) {
      shown += fmt::format("\\x{:02x}", byte);
    } else {
      shown.push_back(c);
    }
  }
  return shown;
}

bool extract_bundle(const ArchiveBytes& archive, const fs::path& folder, std::string_view program_id,
                    const ExtractionLimits& limits, BundleFolder& out) {
  // limits.entries goes to ZipEntries::open, while total_bytes is enforced by the Extraction.
  auto entries = ZipEntries::open(archive, limits.entries);
  if (!entries) {
    log::error("Failed to open ZIP archive for program {}: {}", program_id, entries.error());
    return false;
  }
  return Extraction(*entries, folder, program_id, limits, out).run();
}

}  // namespace agent::deploy
