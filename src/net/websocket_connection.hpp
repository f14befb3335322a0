#pragma once
// What WebSocketConnection holds: the part of a connection that does not depend on the stream
// type, and how a connection of each stream type is opened. The stream-typed code lives in
// websocket_stream.hpp and is compiled once per type (websocket_tcp.cpp, websocket_tls.cpp),
// so the two heavy instantiations build side by side and no caller compiles them again.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "net/frame_reader.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "sync/async_mutex.hpp"

namespace agent::net {

struct WebSocketConnection::Impl : std::enable_shared_from_this<WebSocketConnection::Impl> {
  Impl(boost::asio::strand<boost::asio::any_io_executor> strand, const WebSocketOptions& options);
  virtual ~Impl() = default;

  // Reads until the connection ends; returns the End frame.
  virtual boost::asio::awaitable<WebSocketFrame> read_frames() = 0;
  virtual boost::asio::awaitable<Status> write(std::string data, bool text) = 0;
  virtual boost::asio::awaitable<Status> write_texts(std::vector<std::string> texts) = 0;
  virtual boost::asio::awaitable<Status> ping(std::string payload) = 0;
  virtual boost::asio::awaitable<Status> close_handshake() = 0;
  virtual void shut() = 0;

  boost::asio::strand<boost::asio::any_io_executor> strand;
  FrameQueue frames;
  const std::chrono::steady_clock::duration write_timeout;
  const bool keep_payloads;
  sync::AsyncMutex write_lock;  // one data or control frame on the wire at a time
  std::optional<WebSocketFrame> seen_end;  // touched only by the consumer
};

// Where and how to open one connection; the name lookup is done.
struct WebSocketTarget {
  ParsedUrl url;
  boost::asio::ip::tcp::resolver::results_type endpoints;
  std::chrono::steady_clock::time_point deadline;  // for connect and every handshake
  WebSocketOptions options;
  std::string describe;  // the URL without its query, for error texts
};

// Connect and handshake (TLS first for the second) on `strand`, ready for the reader.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection::Impl>>> open_tcp_websocket(
    boost::asio::strand<boost::asio::any_io_executor> strand, const WebSocketTarget& target);
boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection::Impl>>> open_tls_websocket(
    boost::asio::strand<boost::asio::any_io_executor> strand, const WebSocketTarget& target);

}  // namespace agent::net
