#pragma once
// A ZIP archive read entry by entry, in central-directory order: each entry's record, with its
// name exactly as stored, and the decoded data of the entries wanted. The ZIP reader (libarchive)
// only decodes: it is handed one entry's data at a time behind a header made from the entry's
// record, so it never loads the directory, converts a name or follows a local header's own idea
// of the entry. Memory stays within one record and a few blocks however many entries there are.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "deploy/zip_format.hpp"

namespace agent::deploy {

// The bytes of an archive: a file, or a buffer (to try many archives quickly).
class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `length` bytes at `offset`, which lie within the size.
  virtual Result<std::string> read(std::uint64_t offset, std::size_t length) const = 0;
};
Result<std::unique_ptr<ArchiveBytes>> open_archive_file(const std::filesystem::path& path);
// Over `bytes`, which outlive it.
std::unique_ptr<ArchiveBytes> archive_in_memory(std::string_view bytes);

// The decoded content of one entry, block by block.
class EntryContent {
 public:
  struct Stream;
  explicit EntryContent(std::unique_ptr<Stream> stream);
  EntryContent(EntryContent&&) noexcept;
  ~EntryContent();
  // The next decoded bytes, empty at the end. A failure when the reader cannot decode the data:
  // an unsupported method, damaged data, a checksum or size other than the record's.
  Result<std::string_view> next();

 private:
  std::unique_ptr<Stream> stream_;
};

class ZipEntries {
 public:
  // Reads the end records only (see zip::find_directory).
  static Result<ZipEntries> open(const ArchiveBytes& bytes, std::uint64_t max_entries);

  std::uint64_t count() const { return directory_.entries; }
  // The record of the next entry; at most count() times.
  Result<zip::DirectoryRecord> next();
  // The content of an entry whose record `next` returned: its local header must be in place and
  // its data before the directory.
  Result<EntryContent> content(const zip::DirectoryRecord& record) const;

 private:
  ZipEntries(const ArchiveBytes& bytes, zip::Directory directory);
  // `length` bytes of the directory at `at`, through a window read in large blocks.
  Result<std::string_view> directory_bytes(std::uint64_t at, std::size_t length);

  const ArchiveBytes* bytes_;
  zip::Directory directory_;
  std::uint64_t next_record_;
  std::string window_;
  std::uint64_t window_at_ = 0;
};

}  // namespace agent::deploy
