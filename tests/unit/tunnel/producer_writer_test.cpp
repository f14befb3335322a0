// The producer writer and the consumer serving of one tunnel connection against an in-process
// WebSocket server, with the ping period shortened to milliseconds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include "core/spawn.hpp"
#include "net/websocket.hpp"
#include "support/channel_server.hpp"
#include "sync/async_event.hpp"
#include "tunnel/consumer_serving.hpp"
#include "tunnel/forwarding.hpp"
#include "tunnel/producer_writer.hpp"
#include "tunnel/writer_queue.hpp"

namespace asio = boost::asio;
using namespace agent::tunnel;
using namespace std::chrono_literals;
using test_support::ChannelServer;

namespace {

constexpr auto PING_PERIOD = 20ms;

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until `condition` holds, looking every millisecond; run_for bounds the test.
template <typename Condition>
asio::awaitable<void> until(Condition condition) {
  while (!condition()) co_await pause(1ms);
}


asio::awaitable<std::unique_ptr<agent::net::WebSocketConnection>> connect(const ChannelServer& server) {
  auto connection = co_await agent::net::connect_websocket(server.url());
  if (!connection) throw std::runtime_error(connection.error().message);
  co_return std::move(*connection);
}

// Runs until the test's coroutine stops the context (at most 10 s).
std::string run_capturing_log(asio::io_context& io) {
  testing::internal::CaptureStderr();
  io.run_for(10s);
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(ProducerWriter, PublishesQueuedTextsPingsEachPeriodAndEndsWhenTheSendersAreGone) {
  asio::io_context io;
  ChannelServer server(io);
  bool lost = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto events = std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY);
    auto producer_lost = std::make_shared<agent::sync::AsyncEvent>(io.get_executor());
    agent::spawn_detached(io.get_executor(), producer_writer(co_await connect(server), events, producer_lost, PING_PERIOD),
                          "producer_writer");
    {
      const WriterSender sender(events);
      EXPECT_TRUE(co_await sender.send("first"));
      EXPECT_TRUE(co_await sender.send("second"));
      // Both texts received as well: a ping falling due may go out before "second", and once the
      // senders are gone the writer ends without waiting for the peer to read what it wrote.
      co_await until([&] {
        return !server.connections().empty() && server.connections()[0]->pings >= 3 &&
               server.connections()[0]->texts.size() >= 2;
      });
    }
    co_await producer_lost->wait();
    lost = true;
    io.stop();
  }, asio::detached);
  run_capturing_log(io);
  EXPECT_TRUE(lost);
  ASSERT_EQ(server.connections().size(), 1u);
  EXPECT_EQ(server.connections()[0]->texts, (std::vector<std::string>{"first", "second"}));
}

TEST(ProducerWriter, ProducerClosingSetsTheLostEventAndClosesTheQueue) {
  asio::io_context io;
  ChannelServer server(io);
  bool refused = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto events = std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY);
    auto producer_lost = std::make_shared<agent::sync::AsyncEvent>(io.get_executor());
    // A ping period far beyond the test: nothing but the close can wake the writer.
    agent::spawn_detached(io.get_executor(), producer_writer(co_await connect(server), events, producer_lost, 1h),
                          "producer_writer");
    const WriterSender sender(events);
    co_await until([&] { return !server.connections().empty(); });
    co_await server.connections()[0]->ws->async_close(boost::beast::websocket::close_code::going_away,
                                                       asio::as_tuple(asio::use_awaitable));
    co_await producer_lost->wait();
    refused = !co_await sender.send("too late");
    io.stop();
  }, asio::detached);
  const std::string log = run_capturing_log(io);
  EXPECT_TRUE(refused);
  EXPECT_NE(log.find("WARN: Ulvanto tunnel: producer received Close frame: "), std::string::npos) << log;
}

TEST(ConsumerServing, PingsEachPeriodAndEndsAtOnceWhenTheProducerIsLost) {
  asio::io_context io;
  ChannelServer server(io);
  bool served = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto consumer = co_await connect(server);
    auto events = std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY);
    const WriterSender sender(events);
    agent::sync::AsyncEvent producer_lost(io.get_executor());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await until([&] { return !server.connections().empty() && server.connections()[0]->pings >= 2; });
      producer_lost.set();
    }, asio::detached);
    co_await serve_connection(*consumer, forward_http_options(), sender, producer_lost, PING_PERIOD);
    served = true;
    io.stop();
  }, asio::detached);
  const std::string log = run_capturing_log(io);
  EXPECT_TRUE(served);
  EXPECT_NE(log.find("ERROR: Ulvanto tunnel: producer connection lost, reconnecting"), std::string::npos) << log;
}

TEST(ConsumerServing, ProducerLostBeforeServingEndsItWithoutAFrame) {
  asio::io_context io;
  ChannelServer server(io);
  bool served = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto consumer = co_await connect(server);
    const WriterSender sender(std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY));
    agent::sync::AsyncEvent producer_lost(io.get_executor());
    producer_lost.set();
    co_await serve_connection(*consumer, forward_http_options(), sender, producer_lost, 1h);
    served = true;
    io.stop();
  }, asio::detached);
  run_capturing_log(io);
  EXPECT_TRUE(served);
}
