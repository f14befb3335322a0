/*
 * Checks UTF-8 one sequence at a time. valid_sequence picks the sequence length and the allowed
 * range of the second byte from the lead byte, which refuses overlong forms, surrogates and code
 * points above U+10FFFF. utf8_error stops at the first bad sequence, while utf8_lossy puts U+FFFD
 * in place of each bad prefix and goes on after it.
 */
#include "text/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace agent::text {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the number of bytes
// that form the invalid prefix (at least 1), or -1 in `bad` when the input ends mid-sequence.
std::size_t valid_sequence(std::string_view s, std::size_t i, int& bad) {
  const auto byte = [&](std::size_t k) { return std::uint8_t(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xbf;
  // 0x80 to 0xC1 and 0xF5 and above never lead a sequence and fall to the else branch.
  if (b0 >= 0xc2 && b0 <= 0xdf) need = 2;
  else if (b0 == 0xe0) need = 3, lo = 0xa0;
  else if (b0 >= 0xe1 && b0 <= 0xec) need = 3;
  else if (b0 == 0xed) need = 3, hi = 0x9f;
  else if (b0 >= 0xee && b0 <= 0xef) need = 3;
  else if (b0 == 0xf0) need = 4, lo = 0x90;
  else if (b0 >= 0xf1 && b0 <= 0xf3) need = 4;
  else if (b0 == 0xf4) need = 4, hi = 0x8f;
  else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = -1;
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xbf;
    if (b < min || b > max) {
      // bad counts the bytes before the wrong one: "\xE2\x28" gives 1, so reading resumes at 0x28.
      bad = int(k);
      return 0;
    }
  }
  return need;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      if (bad < 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // A sequence cut off by the end of the input is replaced once and ends the loop.
      i += bad < 0 ? bytes.size() - i : std::size_t(bad);
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace agent::text
