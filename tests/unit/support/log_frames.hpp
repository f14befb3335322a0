#pragma once
// One frame of the engine's multiplexed log stream: the stream number, three zero bytes, the
// length as a 32-bit big-endian number, then the bytes.
#include <cstdint>
#include <string>

namespace test_support {

inline std::string log_frame(std::uint8_t stream, const std::string& bytes) {
  std::string out{static_cast<char>(stream), 0, 0, 0};
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + bytes;
}

}  // namespace test_support
