/*
 * Checks the ZIP parsing helpers. find_directory locates the central directory from the end
 * records through a read callback. directory_record_size and parse_directory_record decode a
 * single central directory record. standalone_local_header builds a local header and
 * local_data_distance measures one. RecordedReads keeps an archive in memory and logs every read,
 * so tests can bound how much of a bundle is fetched before it is refused. end_record and
 * zip64_end_records write trailers by hand, while build_zip makes whole archives with an optional
 * comment, prefix or ZIP64 records.
 */
#include "deploy/zip_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/zip_builder.hpp"

using namespace agent::deploy::zip;
using test_support::build_zip;
using test_support::ZipBuildEntry;

namespace {

void put(std::string& out, std::uint64_t value, int width) { test_support::zip_detail::put(out, value, width); }

// Reads of an archive held in memory, each one recorded.
struct RecordedReads {
  std::string archive;
  // Every (offset, length) requested, in order, so that a test can add up the bytes fetched.
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;

  ReadArchive reader() {
    // The callback captures this, so it must not outlive the RecordedReads it came from.
    return [this](std::uint64_t offset, std::size_t length) -> agent::Result<std::string> {
      reads.emplace_back(offset, length);
      return archive.substr(offset, length);
    };
  }
  // The default entry limit is the 100000 that the "too many entries" case expects in its message.
  agent::Result<Directory> find(std::uint64_t max_entries = 100000) {
    return find_directory(archive.size(), reader(), max_entries);
  }
};

// An end record alone, with these counts and place of the directory.
std::string end_record(std::uint64_t entries, std::uint64_t size, std::uint64_t offset, std::uint16_t disk = 0) {
  // Fields are written little-endian by put, in this order: the signature, this disk and the
  // directory's disk (both set to disk), the entries on this disk and in total, the directory size
  // and offset, and a zero comment length.
  std::string out;
  put(out, 0x06054b50, 4);
  put(out, disk, 2);
  put(out, disk, 2);
  put(out, entries, 2);
  put(out, entries, 2);
  put(out, size, 4);
  put(out, offset, 4);
  put(out, 0, 2);
  return out;
}

// The ZIP64 end record (at `record_at`), its locator and the classic end record, for a directory
// of `size` bytes just in front of the ZIP64 record.
std::string zip64_end_records(std::uint64_t entries, std::uint64_t size, std::uint64_t record_at) {
  std::string out;
  put(out, 0x06064b50, 4);
  // The ZIP64 record size counts the bytes after this size field, and the two 45s are the versions
  // made by and needed.
  put(out, 44, 8);
  put(out, 45, 2);
  put(out, 45, 2);
  put(out, 0, 8);
  put(out, entries, 8);
  put(out, entries, 8);
  put(out, size, 8);
  // Places the directory so it ends at record_at, clamped to offset 0 when size exceeds record_at.
  put(out, record_at - std::min(size, record_at), 8);
  // The locator points at the ZIP64 record on disk 0, out of 1 disk in total.
  put(out, 0x07064b50, 4);
  put(out, 0, 4);
  put(out, record_at, 8);
  put(out, 1, 4);
  // All-ones counts, size and offset in the classic end record tell a reader to take those values
  // from the ZIP64 record.
  return out + end_record(0xffff, 0xffffffff, 0xffffffff);
}

}  // namespace

TEST(ZipEndRecords, FindTheDirectoryOfOrdinaryArchives) {
  const std::vector<ZipBuildEntry> entries{{"a.txt", "alpha"}, {"b/c.txt", "gamma"}};
  RecordedReads plain{build_zip(entries)};
  auto found = plain.find();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->entries, 2u);
  // Each record is a fixed DIRECTORY_RECORD_SIZE part plus its name, here 5 bytes for "a.txt" and
  // 7 for "b/c.txt", with no extra fields or comments.
  EXPECT_EQ(found->size, 2 * DIRECTORY_RECORD_SIZE + 5 + 7);
  // The directory sits right before the classic end record, which has no comment here.
  EXPECT_EQ(found->offset, plain.archive.size() - END_RECORD_SIZE - found->size);
  EXPECT_EQ(found->base, 0u);

  // The archive comment holds an end-record signature, and the real record is still found, so a
  // signature match inside the comment is not taken as the record.
  RecordedReads commented{build_zip(entries, {.comment = std::string("PK\x05\x06 in a comment", 18)})};
  auto with_comment = commented.find();
  ASSERT_TRUE(with_comment) << with_comment.error().message;
  EXPECT_EQ(with_comment->entries, 2u);

  RecordedReads prefixed{build_zip(entries, {.prefix = "#!/bin/sh\nexit 0\n"})};
  auto with_prefix = prefixed.find();
  ASSERT_TRUE(with_prefix) << with_prefix.error().message;
  // The 17-byte shell prefix shifts every stored offset; base records that shift, and offset is
  // reported as a position in the file, 17 past the unprefixed one.
  EXPECT_EQ(with_prefix->base, 17u);
  EXPECT_EQ(with_prefix->offset, found->offset + 17);

  RecordedReads zip64{build_zip(entries, {.zip64 = true})};
  auto wide = zip64.find();
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_EQ(wide->entries, 2u);
  // With ZIP64 the directory ends where the ZIP64 end record starts, which lies ahead of the
  // locator and the classic end record.
  EXPECT_EQ(wide->offset + wide->size, zip64.archive.size() - END_RECORD_SIZE - ZIP64_LOCATOR_SIZE - ZIP64_END_RECORD_SIZE);

  // An archive that is only an end record with zero entries reads as an empty directory.
  RecordedReads empty{end_record(0, 0, 0)};
  auto none = empty.find();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->entries, 0u);
}

// Bundles refused from their end records alone: of the directory, however large it claims to
// be, nothing is read.
TEST(ZipEndRecords, RefuseBeforeReadingTheDirectory) {
  const std::string records(100000, 'r');  // stands for a directory that is never looked at
  const std::uint64_t end = records.size();
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  };
  // Each trailer claims something impossible. Two million entries exceed the limit. Zero entries
  // need no bytes. Five fixed-size records cannot fit in 200 bytes. A directory starting at the
  // end record's own position runs past its room. Cutting the ZIP64 record off leaves a locator
  // pointing at five times the archive length.
  const std::vector<Case> cases{
      {"not a zip", "just some text, long enough to hold an end record", "it is not a ZIP archive: there is no end-of-central-directory record"},
      {"several disks", records + end_record(1, 46, 0, 1), "the archive spans several disks"},
      {"too many entries", records + zip64_end_records(2'000'000, end, end), "the bundle holds 2000000 entries, more than the 100000 allowed"},
      {"directory larger than its entries", records + end_record(0, 200, end - 200),
       "the central directory of 200 bytes is larger than its 0 entries could need"},
      {"directory too small", records + end_record(5, 200, end - 200), "the central directory of 200 bytes is too small for its 5 entries"},
      {"directory outside the archive", records + end_record(1, 46, end), "the central directory lies outside the archive"},
      {"ZIP64 record outside", records + zip64_end_records(1, 46, 5 * end).substr(ZIP64_END_RECORD_SIZE),
       "the ZIP64 end-of-central-directory record lies outside the archive"},
  };
  for (const Case& c : cases) {
    RecordedReads archive{c.archive};
    auto found = archive.find();
    ASSERT_FALSE(found) << c.what;
    EXPECT_EQ(found.error().message, c.error) << c.what;
    std::uint64_t read = 0;
    for (const auto& [offset, length] : archive.reads) read += length;
    // The bound is the classic end record with the longest possible comment, 0xffff bytes, plus
    // both ZIP64 records, so none of the 100000 bytes in front of the trailer is fetched.
    EXPECT_LE(read, ZIP64_LOCATOR_SIZE + END_RECORD_SIZE + 0xffff + ZIP64_END_RECORD_SIZE) << c.what;
  }
  // The largest directory that many entries can have passes; a byte more does not.
  const std::uint64_t largest = 2 * LONGEST_DIRECTORY_RECORD;
  EXPECT_TRUE(RecordedReads{std::string(largest, 'r') + end_record(2, largest, 0)}.find());
  EXPECT_FALSE(RecordedReads{std::string(largest + 1, 'r') + end_record(2, largest + 1, 0)}.find());
}

TEST(ZipDirectoryRecords, NamesStayAsStoredAndZip64FieldsAreRead) {
  // The name has an embedded NUL and a parent-path suffix; parsing must return all 14 bytes
  // unchanged rather than stopping at the NUL or rewriting the path.
  const std::string name("ok.txt\0../../x", 14);
  // The last entry field comes back as the Unix mode, here a symbolic link with full permissions,
  // and zip64 makes the archive carry ZIP64 records.
  const std::string archive = build_zip({{name, "data", 0, std::nullopt, 0, 0120777}}, {.zip64 = true});
  RecordedReads reads{archive};
  auto directory = reads.find();
  ASSERT_TRUE(directory);
  const std::string_view first = std::string_view(archive).substr(directory->offset, directory->size);
  // With a single entry the directory is one record, so the measured record size must equal the
  // whole directory size.
  auto size = directory_record_size(first);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, directory->size);
  auto record = parse_directory_record(first);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->name, name);
  EXPECT_EQ(record->size, 4u);
  EXPECT_EQ(record->compressed_size, 4u);
  EXPECT_EQ(record->local_header_offset, 0u);
  EXPECT_EQ(record->unix_mode(), 0120777u);
  // A symbolic-link mode does not count as folder attributes, and nothing marks this entry as
  // encrypted.
  EXPECT_FALSE(record->has_folder_attributes());
  EXPECT_FALSE(record->is_encrypted());

  // All ones in a 32-bit field without the ZIP64 extra field that should hold the value.
  std::string without_extra = build_zip({{"a", "x"}});
  auto plain = RecordedReads{without_extra}.find();
  ASSERT_TRUE(plain);
  std::string damaged = without_extra.substr(plain->offset, plain->size);
  // Offset 20 of a central directory record holds the compressed size; all ones there calls for a
  // ZIP64 extra field, which this record lacks.
  damaged.replace(20, 4, "\xff\xff\xff\xff");
  auto missing = parse_directory_record(damaged);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "its ZIP64 sizes are missing");
  // A local-header signature at the start is not accepted as a directory record.
  EXPECT_FALSE(directory_record_size("PK\x03\x04 not a directory record, but long enough to be one"));
}

TEST(ZipDirectoryRecords, FolderAttributes) {
  DirectoryRecord unix_folder;
  // A high byte of 3 in the maker version marks a Unix maker, whose mode sits in the upper 16 bits
  // of the external attributes; 0040755 is a directory mode.
  unix_folder.made_by = 3 << 8;
  unix_folder.external_attributes = 0040755u << 16;
  EXPECT_TRUE(unix_folder.has_folder_attributes());
  DirectoryRecord dos_folder;
  // Without a Unix maker the low byte is read as DOS attributes, where 0x10 marks a directory, and
  // no Unix mode is reported.
  dos_folder.external_attributes = 0x10;
  EXPECT_TRUE(dos_folder.has_folder_attributes());
  EXPECT_EQ(dos_folder.unix_mode(), 0u);
  DirectoryRecord dos_file;
  // 0x20, the DOS archive bit, does not mark a folder.
  dos_file.external_attributes = 0x20;
  EXPECT_FALSE(dos_file.has_folder_attributes());
}

TEST(ZipLocalHeaders, StandaloneHeaderDescribesTheEntryAsItsRecordDoes) {
  DirectoryRecord record;
  record.version_needed = 20;
  record.flags = 0x0808 | 0x0002;  // data descriptor, UTF-8 name, a compression option
  record.method = 12;
  record.crc32 = 0x11223344;
  record.compressed_size = 10;
  record.size = 20;
  record.name = "caf\xc3\xa9.txt";
  const std::string header = standalone_local_header(record);
  // The header's name is the 5-byte "entry", not the record's own 9-byte name, so its length does
  // not depend on what the record holds.
  ASSERT_EQ(header.size(), LOCAL_HEADER_SIZE + 5);
  auto distance = local_data_distance(header);
  ASSERT_TRUE(distance);
  // local_data_distance counts from the header's first byte to the start of the data; with no
  // extra field, that is the whole header length.
  EXPECT_EQ(*distance, header.size());
  std::string expected("PK\x03\x04\x14\x00\x02\x00\x0c\x00\x00\x00\x00\x00\x44\x33\x22\x11\x0a\x00\x00\x00\x14\x00\x00\x00\x05\x00\x00\x00"
                       "entry",
                       35);
  EXPECT_EQ(header, expected);

  // A size over 32 bits forces ZIP64: 20 more bytes of extra field follow the name.
  record.size = 5'000'000'000;
  const std::string wide = standalone_local_header(record);
  ASSERT_EQ(wide.size(), LOCAL_HEADER_SIZE + 5 + 20);
  // Bytes 18 to 25 are the compressed and uncompressed size fields, set to all ones so that a
  // reader takes the sizes from the extra field.
  EXPECT_EQ(wide.substr(18, 8), std::string(8, '\xff'));
  // The extra field starts right after the 30-byte fixed part and the 5-byte name.
  EXPECT_EQ(wide.substr(35, 4), std::string("\x01\x00\x10\x00", 4));
  // A central-directory signature, and a text too short for a header, is refused as a local
  // header.
  EXPECT_FALSE(local_data_distance("PK\x01\x02 short"));
}
