// WebSocket connections over plain TCP (ws://).
#include "net/websocket_stream.hpp"

namespace agent::net {

// Explicit instantiation, so the stream template's code for plain TCP is compiled in this file.
template class WebSocketStream<boost::beast::tcp_stream>;

boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection::Impl>>> open_tcp_websocket(
    boost::asio::strand<boost::asio::any_io_executor> strand, const WebSocketTarget& target) {
  using namespace websocket_stream_detail;
  auto connection = std::make_shared<WebSocketStream<beast::tcp_stream>>(strand, target.options, strand);
  auto& lowest = beast::get_lowest_layer(connection->ws);
  // The deadline bounds the connect, which then fails with an error code instead of waiting on.
  lowest.expires_at(target.deadline);
  // Tries the resolved endpoints in turn; an error comes back only when none of them connects.
  if (auto [ec, endpoint] = co_await lowest.async_connect(target.endpoints, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", target.describe, ec.message())};
  }
  if (auto status = co_await connection->handshake(target); !status) co_return Error{status.error()};
  // Converted to the shared Impl interface that the caller holds.
  std::shared_ptr<WebSocketConnection::Impl> opened = std::move(connection);
  co_return opened;
}

}  // namespace agent::net
