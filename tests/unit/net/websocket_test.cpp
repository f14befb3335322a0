// The WebSocket client against an in-process plain WebSocket server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <thread>

#include "net/websocket.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using agent::net::WebSocketFrame;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Accepts one connection, sends a large message in slow fragments, then a second message,
// and echoes what it receives back as text.
struct SlowServer {
  asio::ip::tcp::acceptor acceptor;
  std::vector<std::string> received;
  explicit SlowServer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serve(std::string big) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    const std::size_t half = big.size() / 2;
    co_await ws.async_write_some(false, asio::buffer(big.data(), half), asio::use_awaitable);
    co_await sleep_for(120ms);  // many client read windows pass in the middle of the message
    co_await ws.async_write_some(true, asio::buffer(big.data() + half, big.size() - half), asio::use_awaitable);
    co_await ws.async_write(asio::buffer(std::string("second")), asio::use_awaitable);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (!ec) received.push_back(beast::buffers_to_string(buffer.data()));
    co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

TEST(WebSocket, TimedWaitsNeverCutAFrameAndFramesKeepTheirOrder) {
  asio::io_context io;
  SlowServer server(io);
  const std::string big(200000, 'x');
  asio::co_spawn(io, server.serve(big), asio::detached);

  std::vector<std::string> texts;
  int empty_windows = 0;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto connection = co_await agent::net::connect_websocket("ws://127.0.0.1:" + std::to_string(server.port()) + "/t?token=x");
    if (!connection) ADD_FAILURE() << connection.error().message;
    auto& ws = **connection;
    while (texts.size() < 2) {
      auto frame = co_await ws.next_frame(10ms);
      if (!frame) {
        ++empty_windows;
        continue;
      }
      if (frame->kind == WebSocketFrame::Kind::Text) texts.push_back(frame->data);
    }
    auto sent = co_await ws.send_text("ack");
    EXPECT_TRUE(sent);
    for (int i = 0; i < 200 && !ended; ++i) {
      auto frame = co_await ws.next_frame(10ms);
      ended = frame && frame->kind == WebSocketFrame::Kind::End;
    }
    auto again = co_await ws.next_frame(10ms);  // after the end, at once
    EXPECT_TRUE(again && again->kind == WebSocketFrame::Kind::End);
  }, asio::detached);
  io.run_for(10s);

  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], big);
  EXPECT_EQ(texts[1], "second");
  EXPECT_GT(empty_windows, 3);
  EXPECT_TRUE(ended);
  EXPECT_EQ(server.received, std::vector<std::string>{"ack"});
}

TEST(WebSocket, RefusedConnectionIsAFailureWithoutTheQuery) {
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto result = asio::co_spawn(io, agent::net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/t?token=secret"),
                               asio::use_future);
  io.run();
  auto connection = result.get();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message.find("secret"), std::string::npos);
  EXPECT_NE(connection.error().message.find("refused"), std::string::npos) << connection.error().message;
}
