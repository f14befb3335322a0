/*
 * Decodes the multiplexed log body incrementally. Bytes that do not yet make a whole frame wait in
 * pending_, and the unread rest of an oversized frame is counted in to_skip_ across feeds. Each
 * feed first drops the bytes still to skip, then cuts as many complete frames as the buffer holds.
 */
#include "engine/log_stream.hpp"

#include <algorithm>

#include "engine/engine_errors.hpp"

namespace agent::engine {
Status MultiplexedStreamDecoder::feed(std::string_view bytes, std::vector<LogFrame>& frames) {
  // Bytes of an oversized frame are dropped before buffering: with to_skip_ at 100 and a 30-byte
  // feed, 70 remain to skip and nothing is parsed.
  const std::size_t skipped = std::min(to_skip_, bytes.size());
  to_skip_ -= skipped;
  bytes.remove_prefix(skipped);
  pending_.append(bytes);
  std::size_t at = 0;
  Status outcome = Ok{};
  while (pending_.size() - at >= 8) {
    const auto* header = reinterpret_cast<const unsigned char*>(pending_.data() + at);
    // Only stream numbers 0 to 3 followed by three zero bytes pass.
    if (header[0] > 3 || header[1] != 0 || header[2] != 0 || header[3] != 0) {
      outcome = engine_io_error("the log stream holds a frame header that is not one");
      break;
    }
    const auto source = static_cast<LogFrame::Source>(header[0]);
    const std::size_t length = (std::size_t(header[4]) << 24) | (std::size_t(header[5]) << 16) |
                               (std::size_t(header[6]) << 8) | std::size_t(header[7]);
    if (length > MAX_LOG_FRAME) {
      frames.push_back(LogFrame{source, {}, length});
      at += 8;
      // Drops whatever of the oversized frame is already buffered and leaves the rest in to_skip_:
      // for a 2 MiB frame with 1000 bytes here, 2 MiB minus 1000 remain.
      const std::size_t here = std::min(length, pending_.size() - at);
      at += here;
      to_skip_ = length - here;
      continue;
    }
    // A frame whose body has not fully arrived stays pending, header included, until a later feed.
    if (pending_.size() - at - 8 < length) break;
    frames.push_back(LogFrame{source, pending_.substr(at + 8, length)});
    at += 8 + length;
  }
  // The frames handed out are gone from the pending bytes, also when a bad header follows them.
  pending_.erase(0, at);
  return outcome;
}

}  // namespace agent::engine
