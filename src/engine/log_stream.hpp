#pragma once
// The bytes of a followed container log as the engine sends them: an HTTP/1.1 answer read as it
// arrives, whose body is the multiplexed stream of the container's outputs. Pure: bytes in,
// frames out.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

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
};

// Largest frame accepted from the engine's multiplexed stream.
inline constexpr std::size_t MAX_LOG_FRAME = 1024 * 1024;

// Splits the engine's multiplexed stream (an 8-byte header: the stream's number, three zero
// bytes, the length as a big-endian 32-bit number; then that many bytes) into frames. Frames
// may be split across the pieces fed. A header that is not one, or announces more than
// MAX_LOG_FRAME, is an error; the frames before it are handed out all the same.
class MultiplexedStreamDecoder {
 public:
  Status feed(std::string_view bytes, std::vector<LogFrame>& frames);

 private:
  std::string pending_;
};

// The body of an HTTP/1.1 answer read as its bytes arrive (chunked, sized or up to the end of
// the connection). Pure: bytes in, head and body bytes out.
class StreamedAnswer {
 public:
  StreamedAnswer();
  // Takes bytes of the connection; body bytes go to `body`.
  Status feed(std::string_view bytes, std::string& body);
  // The connection has ended.
  Status finish();
  bool head_done() const { return parser_.is_header_done(); }
  bool done() const { return parser_.is_done(); }
  unsigned status() const { return parser_.get().result_int(); }
  std::string header(std::string_view name) const;

 private:
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser_;
  std::string pending_;
};

}  // namespace agent::engine
