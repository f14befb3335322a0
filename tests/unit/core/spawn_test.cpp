/*
 * Tests spawn_detached on a single io_context. A task ended by its owner through a cancellation
 * slot finishes with no log output, while a task that throws is logged as an ERROR line that
 * carries the task's name and the exception text. Each test captures stderr around the run.
 */
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

#include "core/spawn.hpp"

namespace asio = boost::asio;

namespace {

// Waits on a one-hour timer and sets `ended` when any exception ends the wait. The exception is
// rethrown so the task still ends with it.
asio::awaitable<void> wait_an_hour(bool& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    ended = true;
    throw;
  }
}

asio::awaitable<void> fail() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("boom");
}

}  // namespace

TEST(SpawnDetached, TheOwnerEndsATaskWithoutAnErrorLine) {
  asio::io_context context;
  asio::cancellation_signal stop;
  bool ended = false;
  testing::internal::CaptureStderr();
  agent::spawn_detached(context.get_executor(), wait_an_hour(ended), "waiter", stop.slot());
  context.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended);
  // A terminal cancellation through the slot aborts the timer wait, and that ending must write
  // nothing to stderr.
  stop.emit(asio::cancellation_type::terminal);
  context.run_for(std::chrono::seconds(5));  // returns as soon as the task is gone
  EXPECT_TRUE(ended);
  // stopped() turns true once the context has no work left, which shows that neither the task nor
  // its timer remains.
  EXPECT_TRUE(context.stopped());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SpawnDetached, AFailingTaskIsLoggedWithItsName) {
  asio::io_context context;
  testing::internal::CaptureStderr();
  agent::spawn_detached(context.get_executor(), fail(), "failing");
  context.run();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Task failing ended: boom"), std::string::npos);
}
