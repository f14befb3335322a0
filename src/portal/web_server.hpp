#pragma once
// The portal's HTTP/1.1 server. Each connection is served by a task of its own, one request
// after another; the limits below bound what a client can hold.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

#include "core/shared_flags.hpp"
#include "portal/request_reading.hpp"

namespace agent::portal {

// From the first byte of a request until its header is complete.
inline constexpr std::chrono::seconds HEADER_TIMEOUT{30};
// A kept-alive connection without a new request is closed after this.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{60};
// Writing one reply, and reading one piece of a body that is discarded.
inline constexpr std::chrono::seconds TRANSFER_TIMEOUT{60};
// Connections served at once; further clients wait in the listen queue.
inline constexpr std::size_t CONNECTION_LIMIT = 512;
// A route that takes no body reads and drops this much of one; more closes the connection.
inline constexpr std::size_t DISCARDED_BODY_LIMIT = 64 * 1024;

struct WebServer {
  boost::asio::ip::tcp::endpoint addr;
  SharedConnectionMode connection_mode;

  // Binds `addr` and serves until serving fails. A failed bind is logged and ends the task.
  static boost::asio::awaitable<void> start(WebServer server);
};

}  // namespace agent::portal
