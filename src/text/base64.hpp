#pragma once
// Base64 with the standard alphabet ("+", "/") and "=" padding, and the URL-safe alphabet
// ("-", "_"). Decoding is strict: padding is required and the encoding must be canonical.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::text {

// The length of the padded encoding of `size` bytes.
constexpr std::size_t base64_length(std::size_t size) { return (size + 2) / 3 * 4; }

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// The failure text describes what is wrong, e.g. "Invalid symbol 33, offset 4.".
Result<std::string> base64_decode(std::string_view text);

// The standard encoding of a text that comes in pieces, written as if the pieces were one text
// into `out`, which must have room for base64_length() of their total size: a text assembled
// from parts is encoded without being assembled first.
class Base64Writer {
 public:
  explicit Base64Writer(char* out) : out_(out) {}
  void write(std::string_view bytes);
  // Encodes the held last bytes with padding; returns the end of the encoding.
  char* finish();

 private:
  char* out_;
  unsigned char held_[3] = {};  // the bytes of a group not yet complete
  std::size_t held_size_ = 0;
};

}  // namespace agent::text
