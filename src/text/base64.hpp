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

}  // namespace agent::text
