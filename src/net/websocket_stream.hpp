#pragma once
// The connection over one Beast stream type. Only websocket_tcp.cpp and websocket_tls.cpp
// include this: each instantiates it explicitly for its own stream type.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/websocket_connection.hpp"

namespace agent::net {

// When a write that is under way must have finished; a write of several frames moves it on as
// each frame goes out.
struct WriteBound {
  std::chrono::steady_clock::time_point deadline;
  bool passed = false;
};

template <typename NextLayer>
class WebSocketStream final : public WebSocketConnection::Impl {
 public:
  template <typename... Args>
  WebSocketStream(boost::asio::strand<boost::asio::any_io_executor> strand, const WebSocketOptions& options,
                  Args&&... args)
      : Impl(strand, options), ws(std::forward<Args>(args)...) {}

  boost::beast::websocket::stream<NextLayer> ws;
  // Set on the strand when a write's deadline shut the socket; the reader ends with it.
  std::optional<WebSocketFrame> shut_for;

  // The WebSocket handshake over a connected (and for TLS, secured) next layer, bounded by the
  // target's deadline; afterwards only the WebSocket layer's close timeout applies.
  boost::asio::awaitable<Status> handshake(const WebSocketTarget& target);

  boost::asio::awaitable<WebSocketFrame> read_frames() override;
  boost::asio::awaitable<Status> write(std::string data, bool text) override;
  boost::asio::awaitable<Status> write_texts(std::vector<std::string> texts) override;
  boost::asio::awaitable<Status> ping(std::string payload) override;
  boost::asio::awaitable<Status> close_handshake() override;
  void shut() override;

 private:
  std::shared_ptr<WebSocketStream> self() {
    return std::static_pointer_cast<WebSocketStream>(shared_from_this());
  }
  void shut_socket();
  boost::asio::awaitable<boost::system::error_code> read_message(std::string& payload);
  std::shared_ptr<WriteBound> bound_from_now() const;
  boost::asio::awaitable<Status> bounded(boost::asio::awaitable<boost::system::error_code> work,
                                         std::shared_ptr<WriteBound> bound);
  static boost::asio::awaitable<boost::system::error_code> guarded(
      std::shared_ptr<WebSocketStream> self, boost::asio::awaitable<boost::system::error_code> work,
      std::shared_ptr<WriteBound> bound);
  static void watch(std::shared_ptr<WebSocketStream> self, boost::asio::steady_timer& watchdog,
                    std::shared_ptr<WriteBound> bound);
  static boost::asio::awaitable<boost::system::error_code> write_frame(std::shared_ptr<WebSocketStream> self,
                                                                       std::string data, bool text);
  static boost::asio::awaitable<boost::system::error_code> write_text_burst(std::shared_ptr<WebSocketStream> self,
                                                                            std::vector<std::string> texts,
                                                                            std::shared_ptr<WriteBound> bound);
  static boost::asio::awaitable<boost::system::error_code> write_ping(std::shared_ptr<WebSocketStream> self,
                                                                      std::string payload);
  static boost::asio::awaitable<boost::system::error_code> write_close(std::shared_ptr<WebSocketStream> self);
};

namespace websocket_stream_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);

// A client masks what it sends and cannot do so in place: the stream masks each message through
// a buffer of its own, one write per buffer's worth. Sized to the message (in powers of two from
// Beast's 4 KiB to 64 KiB), a large message takes few writes, and a connection of small messages
// holds a small buffer.
inline std::size_t masking_buffer_bytes(std::size_t message_size) {
  return std::bit_ceil(std::clamp<std::size_t>(message_size, 4096, 64 * 1024));
}

// TCP_CORK while it lives: the kernel holds a burst of small writes back and sends them in full
// segments when it ends, as one flush. Ignored where the socket does not take it.
class HeldBackWrites {
 public:
  explicit HeldBackWrites(asio::ip::tcp::socket& socket) : socket_(socket) { set(1); }
  ~HeldBackWrites() { set(0); }
  HeldBackWrites(const HeldBackWrites&) = delete;
  HeldBackWrites& operator=(const HeldBackWrites&) = delete;

 private:
  struct Cork {
    int value;
    template <typename Protocol>
    int level(const Protocol&) const { return IPPROTO_TCP; }
    template <typename Protocol>
    int name(const Protocol&) const { return TCP_CORK; }
    template <typename Protocol>
    const int* data(const Protocol&) const { return &value; }
    template <typename Protocol>
    std::size_t size(const Protocol&) const { return sizeof(value); }
  };
  void set(int value) {
    boost::system::error_code ignored;
    socket_.set_option(Cork{value}, ignored);
  }
  asio::ip::tcp::socket& socket_;
};

inline bool is_ping(const WebSocketFrame& frame) { return frame.kind == WebSocketFrame::Kind::Ping; }
inline bool is_pong(const WebSocketFrame& frame) { return frame.kind == WebSocketFrame::Kind::Pong; }

}  // namespace websocket_stream_detail

// Shuts the socket under the strand: every pending operation ends with an error.
template <typename NextLayer>
void WebSocketStream<NextLayer>::shut_socket() {
  boost::system::error_code ignored;
  auto& lowest = boost::beast::get_lowest_layer(ws);
  lowest.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  lowest.close();
}

template <typename NextLayer>
boost::asio::awaitable<Status> WebSocketStream<NextLayer>::handshake(const WebSocketTarget& target) {
  using namespace websocket_stream_detail;
  // A message goes out in one piece of many writes: delaying the last of them for the peer's
  // acknowledgement of the others only makes the message late.
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  ws.read_message_max(target.options.max_message_size);
  beast::get_lowest_layer(ws).expires_at(target.deadline);
  if (auto [ec] = co_await ws.async_handshake(target.url.host_header(), target.url.target, awaitable_tuple); ec) {
    co_return Error{fmt::format("error opening {}: {}", target.describe, ec.message())};
  }
  // From here the WebSocket layer's own timeouts apply: the close handshake is bounded, an
  // idle connection is not (the callers ping it themselves).
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = CLOSE_TIMEOUT;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.auto_fragment(false);
  co_return Ok{};
}

template <typename NextLayer>
std::shared_ptr<WriteBound> WebSocketStream<NextLayer>::bound_from_now() const {
  return std::make_shared<WriteBound>(WriteBound{std::chrono::steady_clock::now() + write_timeout});
}

// Runs one write (waiting for the write lock included) on the strand, out of reach of the
// caller's cancellation, so a write that has begun is never torn. A write still unfinished at
// the bound's deadline shuts the connection instead: a peer that stops reading holds no writer
// and no owner for ever.
template <typename NextLayer>
boost::asio::awaitable<Status> WebSocketStream<NextLayer>::bounded(
    boost::asio::awaitable<boost::system::error_code> work, std::shared_ptr<WriteBound> bound) {
  namespace asio = boost::asio;
  const boost::system::error_code ec = co_await asio::co_spawn(
      strand, guarded(self(), std::move(work), bound),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (bound->passed) co_return Error{"WebSocket write timed out"};
  if (ec) co_return Error{ec.message()};
  co_return Ok{};
}

template <typename NextLayer>
boost::asio::awaitable<boost::system::error_code> WebSocketStream<NextLayer>::guarded(
    std::shared_ptr<WebSocketStream> self, boost::asio::awaitable<boost::system::error_code> work,
    std::shared_ptr<WriteBound> bound) {
  boost::asio::steady_timer watchdog(self->strand);
  watch(self, watchdog, bound);
  auto ec = co_await std::move(work);
  watchdog.cancel();
  co_return ec;
}

// Waits for the bound's deadline, again when the write has moved it on meanwhile.
template <typename NextLayer>
void WebSocketStream<NextLayer>::watch(std::shared_ptr<WebSocketStream> self, boost::asio::steady_timer& watchdog,
                                       std::shared_ptr<WriteBound> bound) {
  namespace asio = boost::asio;
  watchdog.expires_at(bound->deadline);
  watchdog.async_wait([self, &watchdog, bound](boost::system::error_code ec) {
    if (ec) return;  // the write finished first
    if (std::chrono::steady_clock::now() < bound->deadline) {
      watch(self, watchdog, bound);
      return;
    }
    bound->passed = true;
    if (!self->shut_for) {
      self->shut_for = WebSocketFrame{WebSocketFrame::Kind::End, "WebSocket write timed out",
                                      asio::error::make_error_code(asio::error::timed_out)};
    }
    self->shut_socket();
  });
}

// The writes run as coroutines of their own on the strand; their arguments live in their own
// frames, so nothing depends on the caller staying alive.
template <typename NextLayer>
boost::asio::awaitable<boost::system::error_code> WebSocketStream<NextLayer>::write_frame(
    std::shared_ptr<WebSocketStream> self, std::string data, bool text) {
  using namespace websocket_stream_detail;
  auto guard = co_await self->write_lock.lock();
  self->ws.text(text);
  self->ws.write_buffer_bytes(masking_buffer_bytes(data.size()));
  auto [ec, n] = co_await self->ws.async_write(asio::buffer(data), awaitable_tuple);
  co_return ec;
}

// One write lock and one bound for the whole burst; the frames are held back by the kernel until
// the last has been written.
template <typename NextLayer>
boost::asio::awaitable<boost::system::error_code> WebSocketStream<NextLayer>::write_text_burst(
    std::shared_ptr<WebSocketStream> self, std::vector<std::string> texts, std::shared_ptr<WriteBound> bound) {
  using namespace websocket_stream_detail;
  auto guard = co_await self->write_lock.lock();
  const HeldBackWrites held_back(beast::get_lowest_layer(self->ws).socket());
  self->ws.text(true);
  for (const std::string& text : texts) {
    self->ws.write_buffer_bytes(masking_buffer_bytes(text.size()));
    auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), awaitable_tuple);
    if (ec) co_return ec;
    bound->deadline = std::chrono::steady_clock::now() + self->write_timeout;
  }
  co_return boost::system::error_code();
}

template <typename NextLayer>
boost::asio::awaitable<boost::system::error_code> WebSocketStream<NextLayer>::write_ping(
    std::shared_ptr<WebSocketStream> self, std::string payload) {
  using namespace websocket_stream_detail;
  auto guard = co_await self->write_lock.lock();
  auto [ec] = co_await self->ws.async_ping(websocket::ping_data(payload), awaitable_tuple);
  co_return ec;
}

template <typename NextLayer>
boost::asio::awaitable<boost::system::error_code> WebSocketStream<NextLayer>::write_close(
    std::shared_ptr<WebSocketStream> self) {
  using namespace websocket_stream_detail;
  auto guard = co_await self->write_lock.lock();
  auto [ec] = co_await self->ws.async_close(websocket::close_code::normal, awaitable_tuple);
  co_return ec;
}

// One whole message into `payload`, read in place; or, for an owner that keeps no payloads,
// read past, so that a peer's large messages take no memory here. The wait for a message takes a
// small buffer; the rest of a long one goes through a larger one, held only while it is read.
template <typename NextLayer>
boost::asio::awaitable<boost::system::error_code> WebSocketStream<NextLayer>::read_message(std::string& payload) {
  using namespace websocket_stream_detail;
  if (keep_payloads) {
    auto buffer = asio::dynamic_buffer(payload);
    auto [ec, n] = co_await ws.async_read(buffer, awaitable_tuple);
    co_return ec;
  }
  std::array<char, 512> start;
  auto [ec, n] = co_await ws.async_read_some(asio::buffer(start), awaitable_tuple);
  if (ec || ws.is_message_done()) co_return ec;
  constexpr std::size_t REST_BUFFER = 64 * 1024;
  const std::unique_ptr<char[]> rest(new char[REST_BUFFER]);
  do {
    auto [rest_ec, rest_n] = co_await ws.async_read_some(asio::buffer(rest.get(), REST_BUFFER), awaitable_tuple);
    if (rest_ec) co_return rest_ec;
  } while (!ws.is_message_done());
  co_return boost::system::error_code();
}

template <typename NextLayer>
boost::asio::awaitable<WebSocketFrame> WebSocketStream<NextLayer>::read_frames() {
  using namespace websocket_stream_detail;
  auto keep_alive = shared_from_this();  // the reader keeps the connection alive until it ends
  // Pings are answered by the stream itself and still told to the owner, for whom they show
  // that the peer is alive; a close frame ends the read below.
  bool close_received = false;
  ws.control_callback([this, &close_received](websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        frames.push_latest(WebSocketFrame{WebSocketFrame::Kind::Ping, std::string(payload), {}}, is_ping);
        break;
      case websocket::frame_type::pong:
        frames.push_latest(WebSocketFrame{WebSocketFrame::Kind::Pong, std::string(payload), {}}, is_pong);
        break;
      case websocket::frame_type::close:
        close_received = true;
        break;
    }
  });
  struct ForgetCallback {
    websocket::stream<NextLayer>& ws;
    ~ForgetCallback() { ws.control_callback(); }
  } forget{ws};
  for (;;) {
    std::string payload;
    const boost::system::error_code ec = co_await read_message(payload);
    // Frames are built as named values: GCC 12 mishandles temporaries inside co_await and
    // co_return operands.
    if (shut_for) {
      WebSocketFrame end = *shut_for;
      co_return end;
    }
    // A peer that drops the connection right after its close frame makes the closing
    // handshake fail (the TLS shutdown finds the socket gone): still the peer's close.
    if (ec == websocket::error::closed || (ec && close_received)) {
      const auto& reason = ws.reason().reason;
      WebSocketFrame close{WebSocketFrame::Kind::Close, std::string(reason.data(), reason.size()), {}};
      if (!co_await frames.push(std::move(close))) break;
    }
    if (ec) {
      WebSocketFrame end{WebSocketFrame::Kind::End, ec.message(), ec};
      co_return end;
    }
    WebSocketFrame frame{ws.got_text() ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary,
                         std::move(payload), {}};
    if (!co_await frames.push(std::move(frame))) break;
  }
  // The owner has shut the connection: nobody waits for more.
  WebSocketFrame end{WebSocketFrame::Kind::End, "connection shut",
                     asio::error::make_error_code(asio::error::operation_aborted)};
  co_return end;
}

template <typename NextLayer>
boost::asio::awaitable<Status> WebSocketStream<NextLayer>::write(std::string data, bool text) {
  co_return co_await bounded(write_frame(self(), std::move(data), text), bound_from_now());
}

template <typename NextLayer>
boost::asio::awaitable<Status> WebSocketStream<NextLayer>::write_texts(std::vector<std::string> texts) {
  auto bound = bound_from_now();
  co_return co_await bounded(write_text_burst(self(), std::move(texts), bound), bound);
}

template <typename NextLayer>
boost::asio::awaitable<Status> WebSocketStream<NextLayer>::ping(std::string payload) {
  co_return co_await bounded(write_ping(self(), std::move(payload)), bound_from_now());
}

template <typename NextLayer>
boost::asio::awaitable<Status> WebSocketStream<NextLayer>::close_handshake() {
  co_return co_await bounded(write_close(self()), bound_from_now());
}

template <typename NextLayer>
void WebSocketStream<NextLayer>::shut() {
  boost::asio::post(strand, [impl = self()] {
    impl->shut_socket();
    impl->frames.close();
  });
}

}  // namespace agent::net
