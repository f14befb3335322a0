#include "net/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

#include "net/resolve.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "sync/async_mutex.hpp"
#include "sync/async_queue.hpp"

namespace agent::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);
// Frames the reader may queue ahead of the consumer; beyond that it stops reading, so
// unread frames wait in the connection.
constexpr std::size_t FRAME_QUEUE = 64;
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);

// Runs `work` on `strand` and awaits it; the caller's cancellation never reaches it, so a
// write that has begun always finishes.
asio::awaitable<Status> run_on_strand(asio::strand<asio::any_io_executor> strand,
                                      asio::awaitable<boost::system::error_code> work) {
  const boost::system::error_code ec = co_await asio::co_spawn(
      strand, std::move(work), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (ec) co_return Error{ec.message()};
  co_return Ok{};
}

}  // namespace

struct WebSocketConnection::Impl : std::enable_shared_from_this<WebSocketConnection::Impl> {
  explicit Impl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)), frames(strand, FRAME_QUEUE) {}
  virtual ~Impl() = default;

  virtual asio::awaitable<void> read_frames() = 0;
  virtual asio::awaitable<Status> write(std::string data, bool text) = 0;
  virtual asio::awaitable<Status> ping(std::string payload) = 0;
  virtual asio::awaitable<Status> close_handshake() = 0;
  virtual void shut() = 0;

  asio::strand<asio::any_io_executor> strand;
  sync::AsyncQueue<WebSocketFrame> frames;
  sync::AsyncMutex write_lock;  // one data or control frame on the wire at a time
  bool consumer_saw_end = false;  // touched only by the consumer
};

namespace {

template <typename NextLayer>
class StreamImpl final : public WebSocketConnection::Impl {
 public:
  template <typename... Args>
  StreamImpl(asio::strand<asio::any_io_executor> strand, Args&&... args)
      : Impl(strand), ws(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer> ws;

  std::shared_ptr<StreamImpl> self() { return std::static_pointer_cast<StreamImpl>(shared_from_this()); }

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

  asio::awaitable<void> read_frames() override {
    auto self = shared_from_this();  // the reader keeps the connection alive until it ends
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const auto frame_kind = kind == websocket::frame_type::ping   ? WebSocketFrame::Kind::Ping
                              : kind == websocket::frame_type::pong ? WebSocketFrame::Kind::Pong
                                                                    : WebSocketFrame::Kind::Close;
      frames.push_now(WebSocketFrame{frame_kind, std::string(payload)});
    });
    std::string reason;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, awaitable_tuple);
      if (ec) {
        reason = ec.message();
        break;
      }
      WebSocketFrame frame{ws.got_text() ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary,
                           beast::buffers_to_string(buffer.data())};
      if (!co_await frames.push(std::move(frame))) co_return;
    }
    ws.control_callback();
    WebSocketFrame end{WebSocketFrame::Kind::End, std::move(reason)};
    frames.push_now(std::move(end));
  }

  asio::awaitable<Status> write(std::string data, bool text) override {
    co_return co_await run_on_strand(strand, write_frame(self(), std::move(data), text));
  }

  asio::awaitable<Status> ping(std::string payload) override {
    co_return co_await run_on_strand(strand, write_ping(self(), std::move(payload)));
  }

  asio::awaitable<Status> close_handshake() override { co_return co_await run_on_strand(strand, write_close(self())); }

  void shut() override {
    asio::post(strand, [self = shared_from_this(), this] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close();
      frames.close();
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
  if (impl_->consumer_saw_end) co_return WebSocketFrame{WebSocketFrame::Kind::End, "connection ended"};
  auto frame = co_await impl_->frames.pop_for(window);
  if (frame && frame->kind == WebSocketFrame::Kind::End) impl_->consumer_saw_end = true;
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
    auto plain = std::make_shared<PlainImpl>(strand, strand);
    auto& lowest = beast::get_lowest_layer(plain->ws);
    lowest.expires_at(deadline);
    if (auto [ec, ep] = co_await lowest.async_connect(*endpoints, awaitable_tuple); ec) {
      co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
    }
    if (auto status = co_await handshake(*plain, *url, deadline, options.max_message_size, describe); !status) co_return Error{status.error()};
    impl = plain;
  } else {
    auto secure = std::make_shared<TlsImpl>(strand, strand, client_tls_context());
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

  asio::co_spawn(impl->strand, impl->read_frames(), asio::detached);
  co_return std::make_unique<WebSocketConnection>(std::move(impl));
}

}  // namespace agent::net
