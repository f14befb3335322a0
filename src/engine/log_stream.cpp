#include "engine/log_stream.hpp"

#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include "engine/engine_errors.hpp"

namespace agent::engine {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Status MultiplexedStreamDecoder::feed(std::string_view bytes, std::vector<LogFrame>& frames) {
  pending_.append(bytes);
  std::size_t at = 0;
  Status outcome = Ok{};
  while (pending_.size() - at >= 8) {
    const auto* header = reinterpret_cast<const unsigned char*>(pending_.data() + at);
    if (header[0] > 3 || header[1] != 0 || header[2] != 0 || header[3] != 0) {
      outcome = engine_io_error("the log stream holds a frame header that is not one");
      break;
    }
    const std::size_t length = (std::size_t(header[4]) << 24) | (std::size_t(header[5]) << 16) |
                               (std::size_t(header[6]) << 8) | std::size_t(header[7]);
    if (length > MAX_LOG_FRAME) {
      outcome = engine_io_error(fmt::format("a log frame of {} bytes is too large", length));
      break;
    }
    if (pending_.size() - at - 8 < length) break;
    frames.push_back(LogFrame{static_cast<LogFrame::Source>(header[0]), pending_.substr(at + 8, length)});
    at += 8 + length;
  }
  // The frames handed out are gone from the pending bytes, also when a bad header follows them.
  pending_.erase(0, at);
  return outcome;
}

StreamedAnswer::StreamedAnswer() {
  parser_.eager(true);
  parser_.body_limit(boost::none);  // a followed log has no end
}

Status StreamedAnswer::feed(std::string_view bytes, std::string& body) {
  pending_.append(bytes);
  char chunk[16 * 1024];
  while (!pending_.empty() && !parser_.is_done()) {
    auto& buffer = parser_.get().body();
    buffer.data = chunk;
    buffer.size = sizeof chunk;
    beast::error_code ec;
    const std::size_t used = parser_.put(asio::buffer(pending_), ec);
    body.append(chunk, sizeof chunk - buffer.size);
    pending_.erase(0, used);
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) break;
    if (ec) return engine_io_error(ec.message());
    if (used == 0) break;
  }
  return Ok{};
}

Status StreamedAnswer::finish() {
  beast::error_code ec;
  parser_.put_eof(ec);
  if (ec) return engine_io_error(ec.message());
  return Ok{};
}

std::string StreamedAnswer::header(std::string_view name) const {
  const auto& head = parser_.get();
  const auto found = head.find(beast::string_view(name.data(), name.size()));
  if (found == head.end()) return {};
  return std::string(found->value());
}

}  // namespace agent::engine
