#pragma once
// WebSocket client over TCP (ws://) or TLS (wss://, same verification as the HTTP client).
// One reader coroutine per connection reads frames into a queue, so a timed wait for the
// next frame never cancels a read in the middle of a frame. Writes run on the connection's
// strand and are never torn by a cancelled caller.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace agent::net {

struct WebSocketFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close, End };
  Kind kind;
  std::string data;  // message payload; for End the reason the connection ended
};

class WebSocketConnection {
 public:
  struct Impl;
  explicit WebSocketConnection(std::shared_ptr<Impl> impl);
  // Closing without a handshake: the socket is shut and the reader ends.
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // The next frame, or none when nothing arrived within `window`. After the connection has
  // ended, every call returns an End frame at once.
  boost::asio::awaitable<std::optional<WebSocketFrame>> next_frame(std::chrono::steady_clock::duration window);
  boost::asio::awaitable<Status> send_text(std::string text);
  boost::asio::awaitable<Status> send_binary(std::string data);
  boost::asio::awaitable<Status> send_ping(std::string payload = {});
  // Sends a close frame and waits (bounded) for the peer's answer.
  boost::asio::awaitable<Status> close();

 private:
  std::shared_ptr<Impl> impl_;
};

struct WebSocketOptions {
  // Bounds name lookup, connect, TLS and WebSocket handshakes together.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  // Largest message the reader accepts; a larger one ends the connection.
  std::size_t max_message_size = 16 * 1024 * 1024;
};

// Connects to a ws:// or wss:// URL. Error texts never hold the URL's query.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect_websocket(
    std::string url, WebSocketOptions options = {});

}  // namespace agent::net
