#include "net/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include "net/frame_reader.hpp"
#include "net/resolve.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "sync/async_mutex.hpp"

namespace agent::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);
// Frames the reader may queue ahead of the consumer; beyond that it stops reading, so
// unread frames wait in the connection. Besides these the queue holds at most the latest
// ping, the latest pong and the End frame.
constexpr std::size_t FRAME_QUEUE = 64;
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);

bool is_ping(const WebSocketFrame& frame) { return frame.kind == WebSocketFrame::Kind::Ping; }
bool is_pong(const WebSocketFrame& frame) { return frame.kind == WebSocketFrame::Kind::Pong; }

}  // namespace

struct WebSocketConnection::Impl : std::enable_shared_from_this<WebSocketConnection::Impl> {
  Impl(asio::strand<asio::any_io_executor> s, std::chrono::steady_clock::duration write_timeout)
      : strand(std::move(s)), frames(strand, FRAME_QUEUE), write_timeout(write_timeout) {}
  virtual ~Impl() = default;

  // Reads until the connection ends; returns the End frame.
  virtual asio::awaitable<WebSocketFrame> read_frames() = 0;
  virtual asio::awaitable<Status> write(std::string data, bool text) = 0;
  virtual asio::awaitable<Status> ping(std::string payload) = 0;
  virtual asio::awaitable<Status> close_handshake() = 0;
  virtual void shut() = 0;

  static asio::awaitable<void> run_reader(std::shared_ptr<Impl> self) {
    co_await read_until_end(self->read_frames(), self->frames);
  }

  asio::strand<asio::any_io_executor> strand;
  FrameQueue frames;
  const std::chrono::steady_clock::duration write_timeout;
  sync::AsyncMutex write_lock;  // one data or control frame on the wire at a time
  std::optional<WebSocketFrame> seen_end;  // touched only by the consumer
};

namespace {

template <typename NextLayer>
class StreamImpl final : public WebSocketConnection::Impl {
 public:
  template <typename... Args>
  StreamImpl(asio::strand<asio::any_io_executor> strand, std::chrono::steady_clock::duration write_timeout,
             Args&&... args)
      : Impl(strand, write_timeout), ws(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer> ws;
  // Set on the strand when a write's deadline shut the socket; the reader ends with it.
  std::optional<WebSocketFrame> shut_for;

  std::shared_ptr<StreamImpl> self() { return std::static_pointer_cast<StreamImpl>(shared_from_this()); }

  // Shuts the socket under the strand: every pending operation ends with an error.
  void shut_socket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  // Runs one write (waiting for the write lock included) on the strand, out of reach of the
  // caller's cancellation, so a write that has begun is never torn. A write still unfinished
  // at the deadline shuts the connection instead: a peer that stops reading holds no writer
  // and no owner for ever.
  asio::awaitable<Status> bounded(asio::awaitable<boost::system::error_code> work) {
    auto deadline_passed = std::make_shared<bool>(false);
    const boost::system::error_code ec = co_await asio::co_spawn(
        strand, guarded(self(), std::move(work), deadline_passed),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (*deadline_passed) co_return Error{"WebSocket write timed out"};
    if (ec) co_return Error{ec.message()};
    co_return Ok{};
  }

  static asio::awaitable<boost::system::error_code> guarded(std::shared_ptr<StreamImpl> self,
                                                            asio::awaitable<boost::system::error_code> work,
                                                            std::shared_ptr<bool> deadline_passed) {
    asio::steady_timer watchdog(self->strand, self->write_timeout);
    watchdog.async_wait([self, deadline_passed](boost::system::error_code ec) {
      if (ec) return;  // the write finished first
      *deadline_passed = true;
      if (!self->shut_for) {
        self->shut_for = WebSocketFrame{WebSocketFrame::Kind::End, "WebSocket write timed out",
                                        asio::error::make_error_code(asio::error::timed_out)};
      }
      self->shut_socket();
    });
    auto ec = co_await std::move(work);
    watchdog.cancel();
    co_return ec;
  }

  // The writes run as coroutines of their own on the strand; their arguments live in their
  // own frames, so nothing depends on the caller staying alive.
  static asio::awaitable<boost::system::error_code> write_frame(std::shared_ptr<StreamImpl> self, std::string data,
                                                                bool text) {
    auto guard = co_await self->write_lock.lock();
    self->ws.text(text);
    auto [ec, n] = co_await self->ws.async_write(asio::buffer(data), awaitable_tuple);
    co_return ec;
  }

  static asio::awaitable<boost::system::error_code> write_ping(std::shared_ptr<StreamImpl> self, std::string payload) {
    auto guard = co_await self->write_lock.lock();
    auto [ec] = co_await self->ws.async_ping(websocket::ping_data(payload), awaitable_tuple);
    co_return ec;
  }

  static asio::awaitable<boost::system::error_code> write_close(std::shared_ptr<StreamImpl> self) {
    auto guard = co_await self->write_lock.lock();
    auto [ec] = co_await self->ws.async_close(websocket::close_code::normal, awaitable_tuple);
    co_return ec;
  }

  asio::awaitable<WebSocketFrame> read_frames() override {
    auto self = shared_from_this();  // the reader keeps the connection alive until it ends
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
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, awaitable_tuple);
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
                           beast::buffers_to_string(buffer.data()), {}};
      if (!co_await frames.push(std::move(frame))) break;
    }
    // The owner has shut the connection: nobody waits for more.
    WebSocketFrame end{WebSocketFrame::Kind::End, "connection shut",
                       asio::error::make_error_code(asio::error::operation_aborted)};
    co_return end;
  }

  asio::awaitable<Status> write(std::string data, bool text) override {
    co_return co_await bounded(write_frame(self(), std::move(data), text));
  }

  asio::awaitable<Status> ping(std::string payload) override {
    co_return co_await bounded(write_ping(self(), std::move(payload)));
  }

  asio::awaitable<Status> close_handshake() override { co_return co_await bounded(write_close(self())); }

  void shut() override {
    asio::post(strand, [impl = self()] {
      impl->shut_socket();
      impl->frames.close();
    });
  }
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

template <typename Impl>
asio::awaitable<Status> handshake(Impl& impl, const ParsedUrl& url, std::chrono::steady_clock::time_point deadline,
                                  std::size_t max_message_size, const std::string& describe) {
  auto& ws = impl.ws;
  ws.read_message_max(max_message_size);
  beast::get_lowest_layer(ws).expires_at(deadline);
  if (auto [ec] = co_await ws.async_handshake(url.host_header(), url.target, awaitable_tuple); ec) {
    co_return Error{fmt::format("error opening {}: {}", describe, ec.message())};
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

}  // namespace

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() {
  if (impl_) impl_->shut();
}

asio::awaitable<std::optional<WebSocketFrame>> WebSocketConnection::next_frame(
    std::chrono::steady_clock::duration window) {
  if (impl_->seen_end) {
    std::optional<WebSocketFrame> end = impl_->seen_end;
    co_return end;
  }
  auto frame = co_await impl_->frames.pop_for(window);
  if (frame && frame->kind == WebSocketFrame::Kind::End) impl_->seen_end = frame;
  co_return frame;
}

asio::awaitable<Status> WebSocketConnection::send_text(std::string text) {
  co_return co_await impl_->write(std::move(text), true);
}

asio::awaitable<Status> WebSocketConnection::send_binary(std::string data) {
  co_return co_await impl_->write(std::move(data), false);
}

asio::awaitable<Status> WebSocketConnection::send_ping(std::string payload) {
  co_return co_await impl_->ping(std::move(payload));
}

asio::awaitable<Status> WebSocketConnection::close() { co_return co_await impl_->close_handshake(); }

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect_websocket(std::string url_text,
                                                                                 WebSocketOptions options) {
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  const std::string describe = without_query(url_text);
  auto url = parse_url(url_text);
  if (!url) co_return Error{url.error()};
  if (url->scheme != "ws" && url->scheme != "wss") co_return Error{fmt::format("not a WebSocket URL: {}", describe)};
  auto endpoints = co_await net::resolve(url->host, url->port, deadline, describe);
  if (!endpoints) co_return Error{endpoints.error()};

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::shared_ptr<WebSocketConnection::Impl> impl;

  if (!url->tls()) {
    auto plain = std::make_shared<PlainImpl>(strand, options.write_timeout, strand);
    auto& lowest = beast::get_lowest_layer(plain->ws);
    lowest.expires_at(deadline);
    if (auto [ec, ep] = co_await lowest.async_connect(*endpoints, awaitable_tuple); ec) {
      co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
    }
    if (auto status = co_await handshake(*plain, *url, deadline, options.max_message_size, describe); !status) co_return Error{status.error()};
    impl = plain;
  } else {
    auto secure = std::make_shared<TlsImpl>(strand, options.write_timeout, strand, client_tls_context());
    auto& tls = secure->ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url->host.c_str())) {
      co_return Error{fmt::format("error connecting to {}: cannot set server name", describe)};
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(url->host));
    auto& lowest = beast::get_lowest_layer(secure->ws);
    lowest.expires_at(deadline);
    if (auto [ec, ep] = co_await lowest.async_connect(*endpoints, awaitable_tuple); ec) {
      co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
    }
    lowest.expires_at(deadline);
    if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, awaitable_tuple); ec) {
      co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
    }
    if (auto status = co_await handshake(*secure, *url, deadline, options.max_message_size, describe); !status) co_return Error{status.error()};
    impl = secure;
  }

  asio::co_spawn(impl->strand, WebSocketConnection::Impl::run_reader(impl), asio::detached);
  co_return std::make_unique<WebSocketConnection>(std::move(impl));
}

}  // namespace agent::net
