/*
 * Reads a ZIP archive's end records and central-directory records from raw bytes and builds the
 * local header used to decode one entry alone. find_directory reads the archive's last bytes and
 * finds the end record. It follows a ZIP64 locator when one sits directly before that record, and
 * passes the result to checked. checked bounds the entry count and the directory's size and place,
 * and works out the bytes in front of the archive. The record functions read one record at a time
 * for ZipEntries. All numbers are little-endian, read through little_endian and written through
 * put.
 */
#include "deploy/zip_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace agent::deploy::zip {
namespace {

constexpr std::string_view END_SIGNATURE = "PK\x05\x06";
constexpr std::string_view ZIP64_LOCATOR_SIGNATURE = "PK\x06\x07";
constexpr std::string_view ZIP64_END_SIGNATURE = "PK\x06\x06";
constexpr std::string_view DIRECTORY_SIGNATURE = "PK\x01\x02";
constexpr std::string_view LOCAL_SIGNATURE = "PK\x03\x04";
constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr std::uint32_t UNSET32 = 0xffffffff;
constexpr unsigned UNIX = 3;
constexpr unsigned MS_DOS = 0;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  // Builds the value from its highest byte down: bytes 0x34 0x12 with width 2 give 0x1234. Callers
  // keep at + width within bytes.
  for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(little_endian(bytes, at, 2));
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(little_endian(bytes, at, 4));
}
std::uint64_t u64(std::string_view bytes, std::size_t at) { return little_endian(bytes, at, 8); }

void put(std::string& out, std::uint64_t value, std::size_t width) {
  // Writes the lowest byte first, the inverse of little_endian: put(out, 0x1234, 2) appends 0x34
  // then 0x12.
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

Error spans_disks() { return Error{"the archive spans several disks"}; }

// The last end record whose comment fits in what follows it.
std::optional<std::size_t> find_end_record(std::string_view tail) {
  if (tail.size() < END_RECORD_SIZE) return std::nullopt;
  // Scans backwards from the last position where a 22-byte record can start. A signature is
  // accepted only where its comment length, the u16 at offset 20, fits in the rest of the tail. A
  // tail of exactly 22 bytes has one candidate, which needs an empty comment.
  for (std::size_t at = tail.size() - END_RECORD_SIZE + 1; at-- > 0;) {
    if (tail.substr(at, 4) == END_SIGNATURE && at + END_RECORD_SIZE + u16(tail, at + 20) <= tail.size()) return at;
  }
  return std::nullopt;
}

// The ZIP64 end record named by the locator, in place of the classic record's counts; sets
// `directory_end` to where it begins.
Result<Directory> read_zip64_end_record(std::string_view locator, std::uint64_t locator_at, const ReadArchive& read,
                                        std::uint64_t& directory_end) {
  // The disk holding the ZIP64 record must be 0 and the disk count at most 1; anything else means
  // several disks.
  if (u32(locator, 4) != 0 || u32(locator, 16) > 1) return spans_disks();
  const std::uint64_t record_at = u64(locator, 8);
  // The 56-byte record must end at or before the locator. This is checked before reading, so the
  // read stays inside the archive.
  if (locator_at < ZIP64_END_RECORD_SIZE || record_at > locator_at - ZIP64_END_RECORD_SIZE) {
    return Error{"the ZIP64 end-of-central-directory record lies outside the archive"};
  }
  auto record = read(record_at, ZIP64_END_RECORD_SIZE);
  if (!record) return std::move(record).error();
  if (std::string_view(*record).substr(0, 4) != ZIP64_END_SIGNATURE) {
    return Error{"the ZIP64 end-of-central-directory record is missing"};
  }
  // Both disk numbers must be 0, and the entries on this disk must equal the total.
  if (u32(*record, 16) != 0 || u32(*record, 20) != 0 || u64(*record, 24) != u64(*record, 32)) return spans_disks();
  // From here on, the directory must end where the ZIP64 record begins rather than where the
  // classic record does.
  directory_end = record_at;
  return Directory{u64(*record, 32), u64(*record, 48), u64(*record, 40)};
}

// The directory must fit between the archive's start and its end records, and its size must
// match its number of entries; the bytes in front of the archive proper (a self-extractor's
// program, say) shift every recorded offset.
Result<Directory> checked(Directory directory, std::uint64_t directory_end, std::uint64_t max_entries) {
  if (directory.entries > max_entries) {
    return Error{fmt::format("the bundle holds {} entries, more than the {} allowed", directory.entries, max_entries)};
  }
  // The directory must end no later than directory_end. The test is written with subtraction so
  // that offset + size cannot overflow.
  if (directory.size > directory_end || directory.offset > directory_end - directory.size) {
    return Error{"the central directory lies outside the archive"};
  }
  // Each record takes at least 46 bytes: 460 bytes cannot hold 11 entries, since 460 / 46 is 10.
  if (directory.size / DIRECTORY_RECORD_SIZE < directory.entries) {
    return Error{fmt::format("the central directory of {} bytes is too small for its {} entries", directory.size,
                             directory.entries)};
  }
  // Each record takes at most LONGEST_DIRECTORY_RECORD (196651) bytes, so the size counted in
  // those units, rounded up, may not exceed the entry count. For example, 200000 bytes for one
  // entry need 2 units and fail. Zero entries pass only with a zero size.
  if ((directory.size + LONGEST_DIRECTORY_RECORD - 1) / LONGEST_DIRECTORY_RECORD > directory.entries) {
    return Error{fmt::format("the central directory of {} bytes is larger than its {} entries could need",
                             directory.size, directory.entries)};
  }
  // The directory is taken to end exactly where the end records begin, so anything in front shifts
  // it. Example: a 4096-byte prefix, a recorded offset of 1000, size 200 and the end record at
  // 5296 give a base of 4096, and the offset becomes 5096.
  directory.base = directory_end - directory.size - directory.offset;
  directory.offset += directory.base;
  return directory;
}

}  // namespace

Result<Directory> find_directory(std::uint64_t archive_size, const ReadArchive& read, std::uint64_t max_entries) {
  // Enough for the locator, the 22-byte record and the longest comment. A smaller archive is read
  // whole, and one under 22 bytes has no end record.
  const auto tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(archive_size, ZIP64_LOCATOR_SIZE + END_RECORD_SIZE + 0xffff));
  const std::uint64_t tail_at = archive_size - tail_size;
  auto tail = read(tail_at, tail_size);
  if (!tail) return std::move(tail).error();
  const auto found = find_end_record(*tail);
  if (!found) return Error{"it is not a ZIP archive: there is no end-of-central-directory record"};
  const std::string_view end = std::string_view(*tail).substr(*found, END_RECORD_SIZE);
  // Both disk numbers must be 0, and the entries on this disk must equal the total.
  if (u16(end, 4) != 0 || u16(end, 6) != 0 || u16(end, 8) != u16(end, 10)) return spans_disks();
  std::uint64_t directory_end = tail_at + *found;
  // A locator counts only when it lies directly in front of the end record. The classic record's
  // counts are then not used.
  if (*found >= ZIP64_LOCATOR_SIZE &&
      std::string_view(*tail).substr(*found - ZIP64_LOCATOR_SIZE, 4) == ZIP64_LOCATOR_SIGNATURE) {
    const std::uint64_t locator_at = directory_end - ZIP64_LOCATOR_SIZE;
    auto directory = read_zip64_end_record(std::string_view(*tail).substr(*found - ZIP64_LOCATOR_SIZE), locator_at,
                                           read, directory_end);
    if (!directory) return directory;
    return checked(*directory, directory_end, max_entries);
  }
  // Classic fields are read in Directory's order: entries at 10, offset at 16, size at 12.
  return checked(Directory{u16(end, 10), u32(end, 16), u32(end, 12)}, directory_end, max_entries);
}

// The mode is the high 16 bits of the external attributes, read only when the high made_by byte is
// the Unix value.
std::uint32_t DirectoryRecord::unix_mode() const { return made_by >> 8 == UNIX ? external_attributes >> 16 : 0; }

bool DirectoryRecord::has_folder_attributes() const {
  constexpr std::uint32_t TYPE = 0170000, FOLDER = 0040000, DOS_FOLDER = 0x10;
  // For Unix, the file-type bits must equal the directory type; for MS-DOS, bit 0x10 must be set.
  // Entries from other systems never count as folders here.
  if (made_by >> 8 == UNIX) return (unix_mode() & TYPE) == FOLDER;
  return made_by >> 8 == MS_DOS && (external_attributes & DOS_FOLDER) != 0;
}

Result<std::size_t> directory_record_size(std::string_view fixed_part) {
  if (fixed_part.size() < DIRECTORY_RECORD_SIZE || fixed_part.substr(0, 4) != DIRECTORY_SIGNATURE) {
    return Error{"its central-directory record is damaged"};
  }
  // The fixed part plus the name, extra and comment lengths at 28, 30 and 32; at most
  // LONGEST_DIRECTORY_RECORD.
  return DIRECTORY_RECORD_SIZE + std::size_t{u16(fixed_part, 28)} + u16(fixed_part, 30) + u16(fixed_part, 32);
}

Result<DirectoryRecord> parse_directory_record(std::string_view record) {
  auto size = directory_record_size(record);
  if (!size) return std::move(size).error();
  // The record must be exactly as long as its own lengths say, so the name and extra reads below
  // stay inside it.
  if (*size != record.size()) return Error{"its central-directory record is damaged"};
  DirectoryRecord entry;
  entry.made_by = u16(record, 4);
  entry.version_needed = u16(record, 6);
  entry.flags = u16(record, 8);
  entry.method = u16(record, 10);
  entry.time = u16(record, 12);
  entry.date = u16(record, 14);
  entry.crc32 = u32(record, 16);
  entry.compressed_size = u32(record, 20);
  entry.size = u32(record, 24);
  entry.external_attributes = u32(record, 38);
  entry.local_header_offset = u32(record, 42);
  const std::size_t name_length = u16(record, 28);
  entry.name = std::string(record.substr(DIRECTORY_RECORD_SIZE, name_length));
  std::string_view extra = record.substr(DIRECTORY_RECORD_SIZE + name_length, u16(record, 30));

  // The ZIP64 extra field holds, in this order, each of these whose 32-bit field is all ones.
  std::uint64_t* const wide[] = {&entry.size, &entry.compressed_size, &entry.local_header_offset};
  // Only a value read as all ones calls for the ZIP64 extra field; otherwise the 32-bit values
  // stand.
  if (std::none_of(std::begin(wide), std::end(wide), [](const std::uint64_t* v) { return *v == UNSET32; })) {
    return entry;
  }
  // Walks the extra field's id and length blocks. A block whose length runs past the end stops the
  // walk, which then reports missing sizes.
  while (extra.size() >= 4) {
    const std::uint16_t id = u16(extra, 0);
    const std::size_t length = u16(extra, 2);
    if (length > extra.size() - 4) break;
    std::string_view data = extra.substr(4, length);
    extra.remove_prefix(4 + length);
    if (id != ZIP64_EXTRA_ID) continue;
    // Only the values left at all ones take 8 bytes each, in this order. If just the compressed
    // size is all ones, the field's first 8 bytes are the compressed size.
    for (std::uint64_t* value : wide) {
      if (*value != UNSET32) continue;
      if (data.size() < 8) return Error{"its ZIP64 sizes are damaged"};
      *value = u64(data, 0);
      data.remove_prefix(8);
    }
    // The first ZIP64 block decides; later blocks are not read.
    return entry;
  }
  return Error{"its ZIP64 sizes are missing"};
}

Result<std::uint64_t> local_data_distance(std::string_view local_header) {
  if (local_header.size() < LOCAL_HEADER_SIZE || local_header.substr(0, 4) != LOCAL_SIGNATURE) {
    return Error{"its local header is damaged"};
  }
  // Counts the local header's own name and extra lengths, at 26 and 28.
  return LOCAL_HEADER_SIZE + std::uint64_t{u16(local_header, 26)} + u16(local_header, 28);
}

std::string standalone_local_header(const DirectoryRecord& record) {
  constexpr std::string_view NAME = "entry";
  constexpr std::uint16_t COMPRESSION_OPTIONS = 0x0006;
  // The ZIP64 form is used when either size does not fit below all ones in 32 bits.
  const bool zip64 = record.size >= UNSET32 || record.compressed_size >= UNSET32;
  std::string out(LOCAL_SIGNATURE);
  // In the ZIP64 form, the version needed is raised to at least 45.
  put(out, zip64 ? std::max<std::uint16_t>(record.version_needed, 45) : record.version_needed, 2);
  // Only flag bits 1 and 2 are kept, so the encryption and data-descriptor bits are dropped. The
  // reader therefore takes the sizes and checksum written here.
  put(out, record.flags & COMPRESSION_OPTIONS, 2);
  put(out, record.method, 2);
  put(out, record.time, 2);
  put(out, record.date, 2);
  put(out, record.crc32, 4);
  put(out, zip64 ? UNSET32 : record.compressed_size, 4);
  put(out, zip64 ? UNSET32 : record.size, 4);
  put(out, NAME.size(), 2);
  // An extra length of 20 covers a 4-byte block head and two 8-byte sizes. The header comes to 35
  // bytes, or 55 in the ZIP64 form.
  put(out, zip64 ? 20 : 0, 2);
  out += NAME;
  if (zip64) {
    put(out, ZIP64_EXTRA_ID, 2);
    put(out, 16, 2);
    // The uncompressed size comes first, then the compressed size.
    put(out, record.size, 8);
    put(out, record.compressed_size, 8);
  }
  return out;
}

}  // namespace agent::deploy::zip
