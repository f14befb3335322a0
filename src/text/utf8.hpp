#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace agent::text {

// None when the bytes are valid UTF-8; otherwise a description of the first bad sequence,
// e.g. "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace agent::text
