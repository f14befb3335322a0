#pragma once
// WebSocket client over TCP (ws://) or TLS (wss://, same verification as the HTTP client).
// One reader coroutine per connection reads frames into a queue, so a timed wait for the next
// frame never cancels a read in the middle of a frame. The queue is bounded in frames and in
// payload bytes (one largest message, or any one frame), and the reader reads no further while
// it is full: a peer can make a connection hold at most the queue and the one message being
// read. Pings are answered by the layer; of the pings and of the pongs only the latest of each
// waits in the queue, so a peer that only pings is still heard from, and a flood of either takes
// one place. Writes run on the connection's strand, are never torn by a cancelled caller, and are
// bounded: a write that cannot finish in time shuts the connection, and the reader then ends it
// with an End frame.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "net/websocket_frame.hpp"
#include "sync/change_notice.hpp"

namespace agent::net {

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
  // The next frame if one is queued, without waiting; the End frame as next_frame() gives it.
  std::optional<WebSocketFrame> try_next_frame();
  // Returns once next_frame() has a frame to give, at once after the end, and takes nothing. The
  // wait holds the reader's queue, not this object: the connection may be dropped meanwhile, and
  // the End frame its reader then queues ends the wait.
  boost::asio::awaitable<void> frame_ready() const;
  boost::asio::awaitable<Status> send_text(std::string text);
  boost::asio::awaitable<Status> send_binary(std::string data);
  // The texts as text frames in their order, written as one burst and flushed once at its end
  // (over TCP the burst's frames leave in full segments, not one segment each); no other frame of
  // this side comes between them. Each frame is bounded by write_timeout from the end of the one
  // before it; the first fails the rest.
  boost::asio::awaitable<Status> send_texts(std::vector<std::string> texts);
  boost::asio::awaitable<Status> send_ping(std::string payload = {});
  // Each send is bounded by WebSocketOptions::write_timeout, counted from the call.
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
  // False for an owner that needs only to know what kind of frames arrive: the payloads of text
  // and binary messages are read past as they arrive and handed on empty.
  bool keep_payloads = true;
  // Notified each time the reader queues a frame (the End frame included): an owner of many
  // connections waits on one notice for a frame on any of them, then takes with try_next_frame().
  std::shared_ptr<sync::ChangeNotice> frame_arrivals;
  // Bounds every write (text, binary, ping, close), waiting for an earlier write included.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
};

// Connects to a ws:// or wss:// URL. Error texts never hold the URL's query.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect_websocket(
    std::string url, WebSocketOptions options = {});

}  // namespace agent::net
