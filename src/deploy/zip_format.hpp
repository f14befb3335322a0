#pragma once
// The records of a ZIP archive that say what it holds, read here rather than by the ZIP reader:
// the end-of-central-directory record (and its ZIP64 form), which tells where the central
// directory is and how many entries it lists, so that a bundle is judged before any of it is
// loaded; the directory's records, with each entry's name exactly as the archive stores it (every
// byte, whatever the process's locale); and the local header in front of an entry's data.
// Pure functions of the bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::deploy::zip {

inline constexpr std::size_t END_RECORD_SIZE = 22;  // without its comment
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
inline constexpr std::size_t DIRECTORY_RECORD_SIZE = 46;  // without its name, extra field and comment
inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;      // without its name and extra field
// A directory record with the longest name, extra field and comment.
inline constexpr std::uint64_t LONGEST_DIRECTORY_RECORD = DIRECTORY_RECORD_SIZE + 3 * 0xffff;

// The central directory as the end records describe it.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;  // of its first record, from the start of the file
  std::uint64_t size = 0;
  // Bytes in front of the archive proper (a self-extractor's program): every offset the archive
  // records, those of the local headers included, lies this much further into the file.
  std::uint64_t base = 0;
};

// `length` bytes of the archive at `offset` (the caller keeps within the archive's size).
using ReadArchive = std::function<Result<std::string>(std::uint64_t offset, std::size_t length)>;

// Finds the end records at the end of an archive of `archive_size` bytes and checks what they
// say: one disk, at most `max_entries` entries, and a directory inside the archive, before the
// end records, no smaller and no larger than that many records can be. `offset` is where the
// directory begins in the file.
Result<Directory> find_directory(std::uint64_t archive_size, const ReadArchive& read, std::uint64_t max_entries);

// One entry as its central-directory record describes it.
struct DirectoryRecord {
  std::uint16_t made_by = 0;  // high byte: the system whose file attributes the entry carries
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  std::string name;  // as stored, NUL bytes included

  bool is_encrypted() const { return (flags & 0x0001) != 0; }
  // The Unix file type and mode, when the entry was made on Unix; 0 otherwise.
  std::uint32_t unix_mode() const;
  // Marked as a folder by its attributes (Unix mode or MS-DOS folder bit).
  bool has_folder_attributes() const;
};

// The length of the whole record that starts with these DIRECTORY_RECORD_SIZE bytes.
Result<std::size_t> directory_record_size(std::string_view fixed_part);
// The record (exactly directory_record_size bytes), with the ZIP64 sizes and offset it needs.
Result<DirectoryRecord> parse_directory_record(std::string_view record);

// How far the entry's data lies behind the start of its local header, whose first
// LOCAL_HEADER_SIZE bytes these are.
Result<std::uint64_t> local_data_distance(std::string_view local_header);

// A local header that describes the entry's data alone as its directory record does (method,
// checksum and both sizes, no data descriptor), under a neutral name: put in front of the data,
// it is a one-entry archive that the ZIP reader decodes without relying on the original header.
std::string standalone_local_header(const DirectoryRecord& record);

}  // namespace agent::deploy::zip
