/*
 * Encodes bytes to base64 with either alphabet and decodes the standard alphabet strictly.
 * Encoding turns each whole three-byte group into four symbols and the last one or two bytes into
 * a padded group. Base64Writer reuses the same two helpers and holds up to two bytes between write
 * calls. Decoding first checks every symbol before the padding against a table built at compile
 * time. It then refuses lengths that are not a multiple of four and leftover bits that are not
 * zero.
 */
#include "text/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace agent::text {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes the whole groups of three bytes at `in`; returns the end of the output.
char* encode_groups(const unsigned char* in, std::size_t groups, char* out, std::string_view alphabet) {
  // Each group packs 24 bits into n and emits four 6-bit indexes from the high bits down.
  for (const unsigned char* end = in + 3 * groups; in != end; in += 3, out += 4) {
    const std::uint32_t n = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
    out[0] = alphabet[n >> 18];
    out[1] = alphabet[(n >> 12) & 63];
    out[2] = alphabet[(n >> 6) & 63];
    out[3] = alphabet[n & 63];
  }
  return out;
}

// The padded group of the last one or two bytes.
char* encode_tail(const unsigned char* in, std::size_t size, char* out, std::string_view alphabet) {
  // A missing second byte counts as zero bits. For example, "Ma" (0x4D 0x61) gives n = 0x4D6100,
  // whose indexes 19, 22 and 4 give "TWE=".
  std::uint32_t n = std::uint32_t(in[0]) << 16;
  if (size == 2) n |= std::uint32_t(in[1]) << 8;
  out[0] = alphabet[n >> 18];
  out[1] = alphabet[(n >> 12) & 63];
  // A single byte fills only two symbols, so it ends in "==".
  out[2] = size == 2 ? alphabet[(n >> 6) & 63] : '=';
  out[3] = '=';
  return out + 4;
}

std::string encode(std::string_view text, std::string_view alphabet) {
  // Sized up front: for example, 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The helpers then
  // write into the string in place.
  std::string out(base64_length(text.size()), '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  char* end = encode_groups(bytes, text.size() / 3, out.data(), alphabet);
  if (const std::size_t rest = text.size() % 3; rest > 0) encode_tail(bytes + text.size() - rest, rest, end, alphabet);
  return out;
}

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  // Only the standard alphabet is entered, so "-" and "_" stay -1 and are refused by
  // base64_decode.
  for (std::size_t i = 0; i < standard_alphabet.size(); ++i) table[std::uint8_t(standard_alphabet[i])] = std::int8_t(i);
  return table;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, standard_alphabet); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, url_alphabet); }

void Base64Writer::write(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  if (held_size_ > 0) {
    // Completes the held group from the new bytes first. If they run out before it has three,
    // everything is held and nothing is written yet.
    for (; held_size_ < 3 && size > 0; --size) held_[held_size_++] = *bytes++;
    if (held_size_ < 3) return;
    out_ = encode_groups(held_, 1, out_, standard_alphabet);
    held_size_ = 0;
  }
  out_ = encode_groups(bytes, size / 3, out_, standard_alphabet);
  // The 0 to 2 bytes past the last whole group wait for the next write or for finish. held_size_
  // is 0 here, so they start at held_[0].
  for (std::size_t i = size / 3 * 3; i < size; ++i) held_[held_size_++] = bytes[i];
}

char* Base64Writer::finish() {
  // Resetting held_size_ stops a second finish from writing the tail again.
  if (held_size_ > 0) out_ = encode_tail(held_, held_size_, out_, standard_alphabet);
  held_size_ = 0;
  return out_;
}

Result<std::string> base64_decode(std::string_view text) {
  static constexpr auto table = decode_table();
  std::size_t padding = 0;
  // At most two trailing "=" count as padding. A third one is checked as a symbol below and
  // refused.
  if (!text.empty() && text.back() == '=') ++padding;
  if (padding == 1 && text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  // Symbols are checked before the length, so "ab!" reports the bad symbol rather than the
  // padding.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (table[std::uint8_t(text[i])] < 0) {
      return Error{fmt::format("Invalid symbol {}, offset {}.", std::uint8_t(text[i]), i)};
    }
  }
  if (text.size() % 4 != 0) return Error{"Invalid padding"};

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? padding : 0;
    std::uint32_t n = 0;
    // Padding positions add zero bits, so each group still yields a 24-bit n.
    for (std::size_t j = 0; j < 4; ++j) n = (n << 6) | std::uint32_t(j < 4 - pad ? table[std::uint8_t(text[i + j])] : 0);
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
    // Canonical form: the bits that padding leaves over must be zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      // The offset points at the last real symbol of the group, the one whose low bits carry the
      // extra data.
      return Error{fmt::format("Invalid last symbol {}, offset {}.", std::uint8_t(text[i + 3 - pad]), i + 3 - pad)};
    }
  }
  return out;
}

}  // namespace agent::text
