// WebSocket connections over TLS (wss://), verified as the HTTP client verifies its peers.
#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/connection_pool.hpp"
#include "net/tls.hpp"
#include "net/websocket_stream.hpp"

namespace agent::net {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template class WebSocketStream<TlsStream>;

boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection::Impl>>> open_tls_websocket(
    boost::asio::strand<boost::asio::any_io_executor> strand, const WebSocketTarget& target) {
  using namespace websocket_stream_detail;
  auto connection =
      std::make_shared<WebSocketStream<TlsStream>>(strand, target.options, strand, client_tls_context());
  auto& tls = connection->ws.next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.url.host.c_str())) {
    co_return Error{fmt::format("error connecting to {}: cannot set server name", target.describe)};
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(target.url.host));
  // Reconnects after a dropped link resume the last session instead of a full handshake.
  auto& pool = ConnectionPool::of(strand);
  const std::string origin = target.url.origin();
  pool.offer_session(origin, tls.native_handle());
  auto& lowest = beast::get_lowest_layer(connection->ws);
  lowest.expires_at(target.deadline);
  if (auto [ec, endpoint] = co_await lowest.async_connect(target.endpoints, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", target.describe, ec.message())};
  }
  lowest.expires_at(target.deadline);
  if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", target.describe, ec.message())};
  }
  if (auto status = co_await connection->handshake(target); !status) co_return Error{status.error()};
  // TLS 1.3 tickets come after the handshake; by the upgrade's answer they have arrived.
  pool.keep_session(origin, tls.native_handle());
  std::shared_ptr<WebSocketConnection::Impl> opened = std::move(connection);
  co_return opened;
}

}  // namespace agent::net
