#pragma once
// An in-process container engine on a Unix socket in a temporary directory: it accepts one
// connection, reads the request head, writes its answer in pieces with pauses between them and
// then waits for the client to hang up.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace test_support {

class TempSocket {
 public:
  std::string path() const { return (dir_.path() / "engine.sock").string(); }

 private:
  TempDir dir_{"engine_stream"};
};

struct Piece {
  std::chrono::milliseconds pause;  // before the piece is written
  std::string bytes;
};

// One piece of a chunked body.
inline std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

inline boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::acceptor& acceptor,
                                          std::vector<Piece> pieces) {
  auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
  std::string received;
  co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(received), "\r\n\r\n",
                                         boost::asio::use_awaitable);
  for (const auto& piece : pieces) {
    co_await pause(piece.pause);
    co_await boost::asio::async_write(socket, boost::asio::buffer(piece.bytes), boost::asio::use_awaitable);
  }
  char byte;
  co_await socket.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace test_support
