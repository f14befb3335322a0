#pragma once
// ZIP archives written byte by byte, so that a test can give an entry any name bytes, flags,
// method id, checksum or Unix mode, and the archive ZIP64 end records, a comment or bytes in
// front of it. The data of an entry goes in as given (stored, unless the test says otherwise).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffff;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

struct ZipBuildEntry {
  std::string name;
  std::string data;  // as it goes into the archive
  std::uint16_t method = 0;
  std::optional<std::uint32_t> crc;  // default: the CRC-32 of `data`
  std::uint16_t flags = 0x0800;      // UTF-8 name
  std::uint32_t unix_mode = 0100644;  // 0: made on MS-DOS, without a Unix mode
};

struct ZipBuildOptions {
  bool zip64 = false;  // ZIP64 sizes and offsets in every record, and the ZIP64 end records
  std::string prefix;  // bytes in front of the archive (a self-extractor's program)
  std::string comment;
};

namespace zip_detail {
inline void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}
}  // namespace zip_detail

inline std::string build_zip(const std::vector<ZipBuildEntry>& entries, const ZipBuildOptions& options = {}) {
  using zip_detail::put;
  constexpr std::uint32_t ALL = 0xffffffff;
  std::string body, directory;
  for (const ZipBuildEntry& e : entries) {
    const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const std::uint64_t offset = body.size();
    put(body, 0x04034b50, 4);
    put(body, 20, 2);
    put(body, e.flags, 2);
    put(body, e.method, 2);
    put(body, 0x5821, 4);  // time and date
    put(body, crc, 4);
    put(body, options.zip64 ? ALL : e.data.size(), 4);
    put(body, options.zip64 ? ALL : e.data.size(), 4);
    put(body, e.name.size(), 2);
    put(body, options.zip64 ? 20 : 0, 2);
    body += e.name;
    if (options.zip64) {
      put(body, 1, 2);
      put(body, 16, 2);
      put(body, e.data.size(), 8);
      put(body, e.data.size(), 8);
    }
    body += e.data;

    put(directory, 0x02014b50, 4);
    put(directory, (e.unix_mode != 0 ? 3 << 8 : 0) | 20, 2);
    put(directory, 20, 2);
    put(directory, e.flags, 2);
    put(directory, e.method, 2);
    put(directory, 0x5821, 4);
    put(directory, crc, 4);
    put(directory, options.zip64 ? ALL : e.data.size(), 4);
    put(directory, options.zip64 ? ALL : e.data.size(), 4);
    put(directory, e.name.size(), 2);
    put(directory, options.zip64 ? 28 : 0, 2);
    put(directory, 0, 2);  // comment
    put(directory, 0, 2);  // disk
    put(directory, 0, 2);  // internal attributes
    put(directory, std::uint64_t{e.unix_mode} << 16, 4);
    put(directory, options.zip64 ? ALL : offset, 4);
    directory += e.name;
    if (options.zip64) {
      put(directory, 1, 2);
      put(directory, 24, 2);
      put(directory, e.data.size(), 8);
      put(directory, e.data.size(), 8);
      put(directory, offset, 8);
    }
  }
  std::string out = options.prefix + body + directory;
  const std::uint64_t count = entries.size();
  if (options.zip64) {
    const std::uint64_t record_at = out.size() - options.prefix.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, directory.size(), 8);
    put(out, body.size(), 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, record_at, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, options.zip64 ? 0xffff : count, 2);
  put(out, options.zip64 ? 0xffff : count, 2);
  put(out, options.zip64 ? ALL : directory.size(), 4);
  put(out, options.zip64 ? ALL : body.size(), 4);
  put(out, options.comment.size(), 2);
  return out + options.comment;
}

}  // namespace test_support
