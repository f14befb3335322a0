/*
 * Implements the public WebSocket connection by forwarding each call to a shared Impl that is
 * independent of the stream type, and opens connections. connect_websocket parses the URL,
 * resolves it, opens a TCP or TLS stream on a new strand, then starts a detached reader on that
 * strand before handing the connection out. The reader and the connection each hold the Impl, so
 * it outlives whichever is dropped first. seen_end makes the End frame sticky for the consumer.
 */
#include "net/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "net/resolve.hpp"
#include "net/websocket_connection.hpp"

namespace agent::net {

namespace asio = boost::asio;

namespace {

// Frames the reader may queue ahead of the consumer, their payloads together no larger than
// one largest message (or any one frame); beyond that it stops reading, so unread frames wait in
// the connection. Besides these the queue holds at most the latest ping, the latest pong and the
// End frame.
constexpr std::size_t FRAME_QUEUE = 64;

// The queue's byte measure: only the payload counts, so control frames with empty payloads cost
// nothing against the byte bound.
std::size_t payload_size(const WebSocketFrame& frame) { return frame.data.size(); }

// The Impl is taken by value, so the detached reader keeps it alive until reading ends, even after
// the WebSocketConnection is destroyed.
asio::awaitable<void> run_reader(std::shared_ptr<WebSocketConnection::Impl> impl) {
  co_await read_until_end(impl->read_frames(), impl->frames);
}

}  // namespace

WebSocketConnection::Impl::Impl(asio::strand<asio::any_io_executor> s, const WebSocketOptions& options)
    : strand(std::move(s)),
      frames(strand, FRAME_QUEUE, options.max_message_size, payload_size, options.frame_arrivals),
      write_timeout(options.write_timeout),
      keep_payloads(options.keep_payloads) {}

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() {
  if (impl_) impl_->shut();
}

asio::awaitable<std::optional<WebSocketFrame>> WebSocketConnection::next_frame(
    std::chrono::steady_clock::duration window) {
  // Once an End frame has been handed out, the queue is no longer consulted, and every later call
  // returns a copy of it at once.
  if (impl_->seen_end) {
    std::optional<WebSocketFrame> end = impl_->seen_end;
    co_return end;
  }
  // An empty result means the window passed with nothing queued; the caller may simply call again.
  auto frame = co_await impl_->frames.pop_for(window);
  if (frame && frame->kind == WebSocketFrame::Kind::End) impl_->seen_end = frame;
  co_return frame;
}

std::optional<WebSocketFrame> WebSocketConnection::try_next_frame() {
  if (impl_->seen_end) return impl_->seen_end;
  auto frame = impl_->frames.try_pop();
  if (frame && frame->kind == WebSocketFrame::Kind::End) impl_->seen_end = frame;
  return frame;
}

namespace {
// Holding the Impl by value lets the wait finish after the connection object is gone.
asio::awaitable<void> wait_for_frame(std::shared_ptr<WebSocketConnection::Impl> impl) {
  if (!impl->seen_end) co_await impl->frames.wait_ready();
}
}  // namespace

// Not a coroutine: the wait gets its own reference to the connection's state at the call.
asio::awaitable<void> WebSocketConnection::frame_ready() const { return wait_for_frame(impl_); }

asio::awaitable<Status> WebSocketConnection::send_text(std::string text) {
  co_return co_await impl_->write(std::move(text), true);
}

asio::awaitable<Status> WebSocketConnection::send_binary(std::string data) {
  co_return co_await impl_->write(std::move(data), false);
}

asio::awaitable<Status> WebSocketConnection::send_texts(std::vector<std::string> texts) {
  co_return co_await impl_->write_texts(std::move(texts));
}

asio::awaitable<Status> WebSocketConnection::send_ping(std::string payload) {
  co_return co_await impl_->ping(std::move(payload));
}

asio::awaitable<Status> WebSocketConnection::close() { co_return co_await impl_->close_handshake(); }

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect_websocket(std::string url_text,
                                                                                 WebSocketOptions options) {
  // Taken before any work, so lookup, connect and both handshakes share one connect_timeout
  // budget.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  const std::string describe = without_query(url_text);
  auto url = parse_url(url_text);
  if (!url) co_return Error{url.error()};
  if (url->scheme != "ws" && url->scheme != "wss") co_return Error{fmt::format("not a WebSocket URL: {}", describe)};
  auto endpoints = co_await net::resolve(url->host, url->port, deadline, describe);
  if (!endpoints) co_return Error{endpoints.error()};

  const bool tls = url->tls();
  WebSocketTarget target{std::move(*url), std::move(*endpoints), deadline, options, describe};
  // One strand per connection, shared by the Impl's writes and its reader.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Result<std::shared_ptr<WebSocketConnection::Impl>> opened;
  if (tls) {
    opened = co_await open_tls_websocket(strand, target);
  } else {
    opened = co_await open_tcp_websocket(strand, target);
  }
  if (!opened) co_return Error{opened.error()};

  // Spawned only after a successful open and on the connection's own strand; the reader owns a
  // reference of its own.
  asio::co_spawn(strand, run_reader(*opened), asio::detached);
  co_return std::make_unique<WebSocketConnection>(std::move(*opened));
}

}  // namespace agent::net
