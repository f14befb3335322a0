// The consumer serving of one tunnel connection against an in-process WebSocket server, with the
// ping period shortened to milliseconds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "support/channel_server.hpp"
#include "support/websocket_peer.hpp"
#include "sync/async_event.hpp"
#include "tunnel/consumer_serving.hpp"
#include "tunnel/forwarding.hpp"
#include "tunnel/writer_queue.hpp"

namespace asio = boost::asio;
using namespace agent::tunnel;
using namespace std::chrono_literals;
using namespace test_support;

// Short enough that two pings arrive within milliseconds.
constexpr auto CONSUMER_PING_PERIOD = 20ms;

TEST(ConsumerServing, PingsEachPeriodAndEndsAtOnceWhenTheProducerIsLost) {
  asio::io_context io;
  ChannelServer server(io);
  bool served = false;
  const std::string log = run_logged(io, [&]() -> asio::awaitable<void> {
    // The coroutine connects as a consumer, builds a writer queue and sender, and hands
    // `serve_connection` an unset producer-lost event.
    auto consumer = co_await connect_to(server);
    auto events = std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY);
    const WriterSender sender(events);
    agent::sync::AsyncEvent producer_lost(io.get_executor());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // The side coroutine waits until the server's first connection has counted two pings, which
      // shows that pings go out each period, and only then signals the loss.
      co_await until([&] { return !server.connections().empty() && server.connections()[0]->pings >= 2; });
      producer_lost.set();
    }, asio::detached);
    // Returning at all, after the event is set, is what the test asserts through `served`.
    co_await serve_connection(*consumer, forward_http_options(), sender, producer_lost, CONSUMER_PING_PERIOD);
    served = true;
  }());
  EXPECT_TRUE(served);
  // The loss must also be logged as an error.
  EXPECT_NE(log.find("ERROR: Ulvanto tunnel: producer connection lost, reconnecting"), std::string::npos) << log;
}

TEST(ConsumerServing, ProducerLostBeforeServingEndsItWithoutAFrame) {
  asio::io_context io;
  ChannelServer server(io);
  bool served = false;
  run_logged(io, [&]() -> asio::awaitable<void> {
    auto consumer = co_await connect_to(server);
    const WriterSender sender(std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY));
    agent::sync::AsyncEvent producer_lost(io.get_executor());
    producer_lost.set();
    // A one-hour period means no ping could end serving; the event already being set must make
    // `serve_connection` return at once.
    co_await serve_connection(*consumer, forward_http_options(), sender, producer_lost, 1h);
    served = true;
  }());
  EXPECT_TRUE(served);
}
