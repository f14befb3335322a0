/*
 * Tests `run_blocking`: the callable runs on a thread other than the one running the io_context.
 * The awaiting coroutine resumes on its own executor with the returned value. A thrown exception
 * is rethrown to the awaiting coroutine instead.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <string>
#include <thread>

#include "sync/blocking.hpp"

namespace asio = boost::asio;

TEST(RunBlocking, RunsOffTheRuntimeThreadAndResumesOnItWithTheValue) {
  // A concurrency hint of 1; the test thread is the only one that runs this context.
  asio::io_context context(1);
  struct Seen {
    std::thread::id call_thread;
    std::string value;
    bool resumed_on_caller = false;
  };
  auto future = asio::co_spawn(context, [&]() -> asio::awaitable<Seen> {
    Seen seen;
    seen.value = co_await agent::sync::run_blocking([&seen] {
      seen.call_thread = std::this_thread::get_id();
      return std::string("done");
    });
    // Checked after the `co_await`, to show the coroutine came back to the context's thread.
    seen.resumed_on_caller = context.get_executor().running_in_this_thread();
    co_return seen;
  }, asio::use_future);
  // run() returns only when no work is left, so it must count the pending call as work.
  context.run();
  // A zero wait: the result must already be there when `run` returns, not arrive later.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const Seen seen = future.get();
  EXPECT_EQ(seen.value, "done");
  // The context runs on the test thread, so a different id shows the call was moved off it.
  EXPECT_NE(seen.call_thread, std::this_thread::get_id());
  EXPECT_TRUE(seen.resumed_on_caller);
}

TEST(RunBlocking, AnExceptionOfTheCallReachesTheCaller) {
  asio::io_context context(1);
  auto future = asio::co_spawn(context, []() -> asio::awaitable<int> {
    // The lambda's `int` return type gives `run_blocking` a value type even though the body only
    // throws.
    co_return co_await agent::sync::run_blocking([]() -> int { throw std::runtime_error("lookup failed"); });
  }, asio::use_future);
  context.run();
  EXPECT_THROW(
      {
        try {
          future.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "lookup failed");
          // Rethrowing after the message check lets `EXPECT_THROW` also confirm the exception's
          // type.
          throw;
        }
      },
      std::runtime_error);
}
