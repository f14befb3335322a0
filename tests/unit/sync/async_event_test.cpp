/*
 * Checks that coroutines waiting on an AsyncEvent stay blocked until set() runs, and that a waiter
 * started after the set returns at once.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "sync/async_event.hpp"

namespace asio = boost::asio;
using agent::sync::AsyncEvent;

TEST(AsyncEvent, EveryWaiterReturnsOnceSetWhetherItWaitedBeforeOrAfter) {
  asio::io_context io;
  AsyncEvent event(io.get_executor());
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.wait();
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(event.is_set());
  asio::post(io, [&] { event.set(); });
  io.run();
  // run() has returned for lack of work, so the context must be restarted before it can run the
  // late waiter.
  io.restart();
  asio::co_spawn(io, waiter(), asio::detached);  // after the set: returns at once
  io.run();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(event.is_set());
}
