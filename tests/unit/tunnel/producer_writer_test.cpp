// The producer writer of one tunnel connection against an in-process WebSocket server, with the
// ping period shortened to milliseconds.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/spawn.hpp"
#include "support/channel_server.hpp"
#include "support/websocket_peer.hpp"
#include "sync/async_event.hpp"
#include "tunnel/producer_writer.hpp"
#include "tunnel/writer_queue.hpp"

namespace asio = boost::asio;
using namespace agent::tunnel;
using namespace std::chrono_literals;
using namespace test_support;

constexpr auto WRITER_PING_PERIOD = 20ms;

TEST(ProducerWriter, PublishesQueuedTextsPingsEachPeriodAndEndsWhenTheSendersAreGone) {
  asio::io_context io;
  ChannelServer server(io);
  bool lost = false;
  run_logged(io, [&]() -> asio::awaitable<void> {
    auto events = std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY);
    auto producer_lost = std::make_shared<agent::sync::AsyncEvent>(io.get_executor());
    agent::spawn_detached(io.get_executor(), producer_writer(co_await connect_to(server), events, producer_lost, WRITER_PING_PERIOD),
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
  }());
  EXPECT_TRUE(lost);
  ASSERT_EQ(server.connections().size(), 1u);
  EXPECT_EQ(server.connections()[0]->texts, (std::vector<std::string>{"first", "second"}));
}

TEST(ProducerWriter, ProducerClosingSetsTheLostEventAndClosesTheQueue) {
  asio::io_context io;
  ChannelServer server(io);
  bool refused = false;
  const std::string log = run_logged(io, [&]() -> asio::awaitable<void> {
    auto events = std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY);
    auto producer_lost = std::make_shared<agent::sync::AsyncEvent>(io.get_executor());
    // A ping period far beyond the test: nothing but the close can wake the writer.
    agent::spawn_detached(io.get_executor(), producer_writer(co_await connect_to(server), events, producer_lost, 1h),
                          "producer_writer");
    const WriterSender sender(events);
    co_await until([&] { return !server.connections().empty(); });
    co_await server.connections()[0]->ws->async_close(boost::beast::websocket::close_code::going_away,
                                                       asio::as_tuple(asio::use_awaitable));
    co_await producer_lost->wait();
    refused = !co_await sender.send("too late");
  }());
  EXPECT_TRUE(refused);
  EXPECT_NE(log.find("WARN: Ulvanto tunnel: producer received Close frame: "), std::string::npos) << log;
}
