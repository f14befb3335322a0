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

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/frame_reader.hpp"

#include "net/websocket.hpp"
#include "support/websocket_peer.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using agent::net::WebSocketFrame;

namespace {

// Suspends only the calling coroutine, using a timer on its own executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Accepts one connection, sends a large message in slow fragments, then a second message,
// and echoes what it receives back as text.
struct SlowServer {
  // Bound to port 0 on loopback, so the system picks a free port and `port()` reads it back.
  asio::ip::tcp::acceptor acceptor;
  // Messages the server read from the client, in order.
  std::vector<std::string> received;
  explicit SlowServer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  // With 200000 bytes, `half` is 100000. The first fragment is sent with fin false, and the
  // message is only completed by the second write after the pause. Then "second" goes out, one
  // client message is read, and the server closes.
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
    // A failed read leaves `received` empty, which the test's final check catches.
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (!ec) received.push_back(beast::buffers_to_string(buffer.data()));
    co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

// The client polls with 10 ms windows while the server pauses 120 ms inside one message. Many
// windows must pass empty, yet the big text must still arrive whole and before "second". The
// client then replies "ack", polls up to 200 windows (2 s) for End, and expects End again at once.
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
      // An empty result means the window passed without a complete frame.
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
  // Bounds the whole exchange; the checks below run after the io_context stops.
  io.run_for(10s);

  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], big);
  EXPECT_EQ(texts[1], "second");
  // About twelve 10 ms windows fit in the 120 ms pause; more than three must have come back empty.
  EXPECT_GT(empty_windows, 3);
  EXPECT_TRUE(ended);
  EXPECT_EQ(server.received, std::vector<std::string>{"ack"});
}

// The port is taken and then closed again, so connecting to it is refused. The error must say
// "refused" without the query's "secret".
TEST(WebSocket, RefusedConnectionIsAFailureWithoutTheQuery) {
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  // `use_future` yields the coroutine's result; `io.run()` returns once nothing is left to do.
  auto result = asio::co_spawn(io, agent::net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/t?token=secret"),
                               asio::use_future);
  io.run();
  auto connection = result.get();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message.find("secret"), std::string::npos);
  EXPECT_NE(connection.error().message.find("refused"), std::string::npos) << connection.error().message;
}

namespace {

// On failure, records a test failure and returns null, so each caller must check the pointer
// before using it.
asio::awaitable<std::unique_ptr<agent::net::WebSocketConnection>> connect_to(unsigned short port,
                                                                          agent::net::WebSocketOptions options = {}) {
  auto connection = co_await agent::net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/t", options);
  if (!connection) {
    ADD_FAILURE() << connection.error().message;
    co_return nullptr;
  }
  co_return std::move(*connection);
}

// Connects and takes every frame, until the End frame or 10 s without one.
asio::awaitable<void> take_until_end(unsigned short port, agent::net::WebSocketOptions options,
                                     std::vector<WebSocketFrame>& frames) {
  auto ws = co_await connect_to(port, options);
  if (!ws) co_return;
  // Stops at the End frame, or when a 10 s window passes without any frame.
  while (frames.empty() || frames.back().kind != WebSocketFrame::Kind::End) {
    auto frame = co_await ws->next_frame(10s);
    if (!frame) break;
    frames.push_back(*frame);
  }
}

// Accepts one connection and hands it to `serve`.
struct OneConnectionServer {
  asio::ip::tcp::acceptor acceptor;
  explicit OneConnectionServer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  // Spawns on the acceptor's executor. The lambda holds `this` and a copy of `serve`, so the
  // server object must outlive the accept. The stream lives in the coroutine frame and is passed
  // to `serve` by reference until `serve` finishes.
  template <typename Serve>
  void start(Serve serve) {
    asio::co_spawn(acceptor.get_executor(), [this, serve]() -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      websocket::stream<beast::tcp_stream> ws(std::move(socket));
      co_await ws.async_accept(asio::use_awaitable);
      co_await serve(ws);
    }, asio::detached);
  }
};

}  // namespace

// Alone or as a burst: a frame that cannot go out within the bound fails the write and ends the
// connection.
TEST(WebSocket, AWriteToAPeerThatStopsReadingTimesOutAndEndsTheConnection) {
  // Runs once writing single frames and once writing bursts of 32 frames.
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "burst" : "single frames");
    asio::io_context io;
    OneConnectionServer server(io);
    // Expires at the largest time point, so it only ends through `cancel()`. Until then the server
    // neither reads nor closes.
    asio::steady_timer held(io, std::chrono::steady_clock::time_point::max());
    server.start([&](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
      co_await held.async_wait(asio::as_tuple(asio::use_awaitable));  // keeps the connection open, never reads
      ws.next_layer().close();
    });

    std::optional<std::string> failure;
    std::optional<WebSocketFrame> end;
    std::optional<agent::Status> later_ping;
    auto elapsed = std::chrono::steady_clock::duration::max();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      agent::net::WebSocketOptions options;
      options.write_timeout = 300ms;
      auto ws = co_await connect_to(server.port(), options);
      if (!ws) co_return;
      // Chunks of 1 MiB. Up to 200 attempts are made, ending at the first failure.
      const std::string chunk(1 << 20, 'x');
      // The kernel's buffers take the first writes; one of the next ones blocks for good.
      for (int i = 0; i < 200 && !failure; ++i) {
        const auto started = std::chrono::steady_clock::now();
        // Starts as success so a send that is never made does not count as a failure.
        agent::Status sent = agent::Ok{};
        if (burst) {
          sent = co_await ws->send_texts(std::vector<std::string>(32, chunk));
        } else {
          sent = co_await ws->send_text(chunk);
        }
        // Records the first failure's message and how long that one call took; the loop then ends.
        if (!sent) {
          failure = sent.error().message;
          elapsed = std::chrono::steady_clock::now() - started;
        }
      }
      // After the failed write, the connection reports End with `timed_out`, and a later ping
      // fails.
      end = co_await ws->next_frame(5s);
      later_ping = co_await ws->send_ping();
      // Releases the server's wait so it closes its socket and the io_context can finish.
      held.cancel();
    }, asio::detached);
    io.run_for(30s);

    ASSERT_TRUE(failure) << "no write failed";
    EXPECT_EQ(*failure, "WebSocket write timed out");
    // With a 300 ms write bound, the failing call must return well before 5 s.
    EXPECT_LT(elapsed, 5s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, WebSocketFrame::Kind::End);
    EXPECT_EQ(end->error, asio::error::timed_out);
    ASSERT_TRUE(later_ping);
    EXPECT_FALSE(*later_ping);
  }
}

// The bound of a burst is each frame's: a burst that takes a slow reader many bounds to take in
// goes out whole while every frame moves within one.
TEST(WebSocket, ABurstToASlowReaderIsBoundedPerFrame) {
  asio::io_context io;
  OneConnectionServer server(io);
  std::size_t taken = 0;
  // The reader pauses 50 ms after each message. A burst of 48 messages of 1 MiB therefore drains
  // over many pauses, while no single frame waits near the 1 s bound.
  server.start([&](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++taken;
      co_await sleep_for(50ms);
    }
  });
  std::optional<agent::Status> sent;
  auto elapsed = std::chrono::steady_clock::duration::zero();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    agent::net::WebSocketOptions options;
    options.write_timeout = 1s;
    auto ws = co_await connect_to(server.port(), options);
    if (!ws) co_return;
    const auto started = std::chrono::steady_clock::now();
    // 48 frames of 1 MiB each, sent as one burst.
    sent = co_await ws->send_texts(std::vector<std::string>(48, std::string(1 << 20, 'y')));
    elapsed = std::chrono::steady_clock::now() - started;
  }, asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent) << sent->error().message;
  EXPECT_GT(elapsed, 1s);  // longer than one bound in all
}

// The server sends 5000 pings, then "done", then reads one message. Every ping must be answered
// with a pong. The client's queue, however, holds only the newest waiting ping, so the pings it
// sees rise strictly and end with 4999.
TEST(WebSocket, PingsAreAnsweredAndOnlyTheLatestIsQueued) {
  asio::io_context io;
  OneConnectionServer server(io);
  constexpr int pings = 5000;
  int pongs = 0;
  std::string last_text;
  server.start([&](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
    // Runs while the server's `async_read` processes control frames, so pongs are counted during
    // the read below.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    for (int i = 0; i < pings; ++i) co_await ws.async_ping(websocket::ping_data(std::to_string(i)), asio::use_awaitable);
    co_await ws.async_write(asio::buffer(std::string("done")), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);  // the pongs come before it
    last_text = beast::buffers_to_string(buffer.data());
  });

  std::vector<int> pings_seen;
  std::optional<WebSocketFrame> first;  // the first frame that is not a ping
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await connect_to(server.port());
    if (!ws) co_return;
    for (;;) {
      // Takes ping frames until the first frame that is not a ping.
      first = co_await ws->next_frame(10s);
      if (!first || first->kind != WebSocketFrame::Kind::Ping) break;
      pings_seen.push_back(std::stoi(first->data));
    }
    EXPECT_TRUE(co_await ws->send_text("bye"));
    auto end = co_await ws->next_frame(10s);  // the server's stream ends after "bye"
    EXPECT_TRUE(end && end->kind == WebSocketFrame::Kind::End);
  }, asio::detached);
  io.run_for(20s);

  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, WebSocketFrame::Kind::Text);
  EXPECT_EQ(first->data, "done");
  EXPECT_EQ(pongs, pings);
  // A queued ping gives way to a later one in its place: each seen once at most, in order, and
  // the last before the text is the last sent.
  ASSERT_FALSE(pings_seen.empty());
  // `adjacent_find` with `greater_equal` returns end only if each element is strictly greater than
  // the one before it.
  EXPECT_EQ(std::adjacent_find(pings_seen.begin(), pings_seen.end(), std::greater_equal<int>()), pings_seen.end());
  EXPECT_EQ(pings_seen.back(), pings - 1);
  EXPECT_EQ(last_text, "bye");
}

// A close handshake yields a Close frame carrying the reason "bye", then End with
// `websocket::error::closed`. A plain half-close without a close frame yields only End, with
// `eof`.
TEST(WebSocket, EndsAreToldApartByCode) {
  struct Case {
    const char* name;
    bool close_handshake;
    std::vector<WebSocketFrame::Kind> kinds;
    boost::system::error_code error;
  };
  const Case cases[] = {
      {"close frame", true, {WebSocketFrame::Kind::Close, WebSocketFrame::Kind::End}, websocket::error::closed},
      {"stream ended without a close frame", false, {WebSocketFrame::Kind::End}, asio::error::eof},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    OneConnectionServer server(io);
    server.start([&](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
      if (c.close_handshake) {
        co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "bye"),
                                asio::as_tuple(asio::use_awaitable));
      } else {
        // Sends FIN without a close frame while the server keeps its read side open.
        ws.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send);
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));  // until the client goes
      }
    });
    std::vector<WebSocketFrame> frames;
    asio::co_spawn(io, take_until_end(server.port(), {}, frames), asio::detached);
    io.run_for(20s);

    std::vector<WebSocketFrame::Kind> kinds;
    for (const auto& frame : frames) kinds.push_back(frame.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // With no frames the kinds check above has already failed, and `back()` would be invalid.
    if (frames.empty()) continue;
    EXPECT_EQ(frames.back().error, c.error) << c.name << ": " << frames.back().data;
    if (c.close_handshake) EXPECT_EQ(frames.front().data, "bye");
  }
}

// Each message is the largest allowed (1 MiB). While the owner takes nothing for up to 150 × 10
// ms, the peer must manage at least one message but fewer than all 32. This shows the reader stops
// pulling once a message is waiting. Afterwards all 32 must arrive in order, message i filled with
// the letter 'a' + i % 26.
TEST(WebSocket, TheReaderHoldsAtMostOneLargestMessageAheadOfItsOwner) {
  constexpr std::size_t message = 1024 * 1024;
  constexpr int messages = 32;  // far more than the socket buffers take
  asio::io_context io;
  OneConnectionServer server(io);
  int written = 0;
  server.start([&](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
    ws.binary(true);
    for (int i = 0; i < messages; ++i) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(std::string(message, char('a' + i % 26))),
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++written;
    }
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));  // until the client goes
  });

  int written_while_idle = -1;
  std::vector<std::string> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    agent::net::WebSocketOptions options;
    options.max_message_size = message;
    auto ws = co_await connect_to(server.port(), options);
    if (!ws) co_return;
    // The owner takes nothing for a while: a reader that does not stop lets the peer write it all.
    asio::steady_timer idle(co_await asio::this_coro::executor);
    // Ends early if the server manages to write everything, which fails the check on
    // `written_while_idle`.
    for (int i = 0; i < 150 && written < messages; ++i) {
      idle.expires_after(10ms);
      co_await idle.async_wait(asio::use_awaitable);
    }
    written_while_idle = written;
    while (got.size() < messages) {
      auto frame = co_await ws->next_frame(10s);
      if (!frame || frame->kind != WebSocketFrame::Kind::Binary) break;
      got.push_back(std::move(frame->data));
    }
  }, asio::detached);
  io.run_for(30s);

  EXPECT_GE(written_while_idle, 1);
  EXPECT_LT(written_while_idle, messages);
  ASSERT_EQ(got.size(), std::size_t(messages));
  for (int i = 0; i < messages; ++i) EXPECT_EQ(got[i], std::string(message, char('a' + i % 26))) << i;
}

// With `keep_payloads` false, text and binary frames, including the 3 MiB one, arrive with empty
// data, while the ping keeps its "p". Each frame's kind is still reported, followed by End.
TEST(WebSocket, AnOwnerThatKeepsNoPayloadsStillLearnsEachFramesKind) {
  asio::io_context io;
  OneConnectionServer server(io);
  server.start([&](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("\x01\x02")), asio::use_awaitable);
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string(3 * 1024 * 1024, 'x')), asio::use_awaitable);
    co_await ws.async_ping(websocket::ping_data("p"), asio::use_awaitable);
    co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  });
  std::vector<WebSocketFrame> frames;
  agent::net::WebSocketOptions options;
  options.keep_payloads = false;
  asio::co_spawn(io, take_until_end(server.port(), options, frames), asio::detached);
  io.run_for(20s);

  using Kind = WebSocketFrame::Kind;
  std::vector<std::pair<Kind, std::string>> seen;
  for (const auto& frame : frames) seen.emplace_back(frame.kind, frame.data);
  const std::vector<std::pair<Kind, std::string>> expected{
      {Kind::Text, ""}, {Kind::Binary, ""}, {Kind::Text, ""}, {Kind::Ping, "p"}, {Kind::Close, ""}};
  // One more than expected, for the End frame after Close.
  ASSERT_EQ(seen.size(), expected.size() + 1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seen.begin()));
  EXPECT_EQ(seen.back().first, Kind::End);
}

// A reader coroutine that throws must still leave an End frame in the queue, with `io_error` and
// the exception text after "WebSocket reader failed: ".
TEST(WebSocket, AReaderThatThrowsStillEndsTheConnection) {
  asio::io_context io;
  agent::net::FrameQueue frames(io.get_executor(), 4);
  asio::co_spawn(io, agent::net::read_until_end([]() -> asio::awaitable<WebSocketFrame> {
    throw std::runtime_error("out of memory");
    // Never reached; it makes the lambda a coroutine, so the exception is raised inside
    // `read_until_end`'s await.
    co_return WebSocketFrame{};
  }(), frames), asio::detached);
  io.run();
  const auto end = frames.try_pop();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, WebSocketFrame::Kind::End);
  EXPECT_EQ(end->error, boost::system::errc::io_error);
  EXPECT_EQ(end->data, "WebSocket reader failed: out of memory");
}

TEST(WebSocket, MessagesOfEverySizeArriveWholeAndInOrder) {
  // Around the sizes at which a message is masked through a larger buffer, and back again.
  std::vector<std::string> sent;
  // Sizes sit at 4096 and 65536 and one either side, plus 0 and just over 1 MiB.
  for (std::size_t size : {5u, 4095u, 4096u, 4097u, 10u, 65535u, 65536u, 65537u, 1024u * 1024u + 3u, 0u, 70000u}) {
    std::string text(size, '\0');
    // Letters depend on both the position and the message index, so a shifted or swapped message
    // differs. For example, message 1 starts with 'b'.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 31 + sent.size()) % 26);
    sent.push_back(std::move(text));
  }
  // Sends the same messages once one at a time and once as a single burst.
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "burst" : "single frames");
    asio::io_context io;
    test_support::ChannelServer server(io);
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
      auto connection = co_await test_support::connect_to(server);
      if (burst) {
        EXPECT_TRUE(co_await connection->send_texts(sent));
      } else {
        for (const std::string& text : sent) {
          const auto written = co_await connection->send_text(text);
          EXPECT_TRUE(written) << text.size();
        }
      }
      // Waits until the server has collected at least as many texts as were sent.
      co_await test_support::until([&] { return server.all_texts().size() >= sent.size(); });
    }());
    EXPECT_EQ(server.all_texts(), sent);
  }
}
