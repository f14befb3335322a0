#pragma once
// The body of a followed container log as the engine sends it: the multiplexed stream of the
// container's outputs. Pure: bytes in, frames out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace agent::engine {

struct LogFrame {
  enum class Source : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Terminal = 3 };
  Source source;
  std::string bytes;
  // For a frame longer than MAX_LOG_FRAME, its length: its bytes were passed over unread and
  // `bytes` is empty.
  std::size_t oversized_length = 0;
};

// Largest frame kept from the engine's multiplexed stream.
inline constexpr std::size_t MAX_LOG_FRAME = 1024 * 1024;

// Splits the engine's multiplexed stream (an 8-byte header: the stream's number, three zero
// bytes, the length as a big-endian 32-bit number; then that many bytes) into frames. Frames
// may be split across the pieces fed. A frame longer than MAX_LOG_FRAME comes out at its header
// as an empty frame with its length, and its bytes are skipped as they arrive, so the stream goes
// on after it without holding it. A header that is not one is an error (the stream cannot be
// followed past it); the frames before it are handed out all the same.
class MultiplexedStreamDecoder {
 public:
  Status feed(std::string_view bytes, std::vector<LogFrame>& frames);

 private:
  std::string pending_;
  std::size_t to_skip_ = 0;  // bytes of an oversized frame still to come
};

}  // namespace agent::engine
