/*
 * Tests AsyncMutex with timers and threads: queued waiters get the lock in the order they asked, a
 * waiter whose lock() loses to a timer leaves the queue without owning it, a guard in a destroyed
 * coroutine frame releases the lock, and AsyncGuarded<long> keeps a counter exclusive on an
 * eight-thread pool.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include "sync/async_mutex.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::sync::AsyncGuarded;
using agent::sync::AsyncMutex;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    co_await sleep_for(20ms);  // everybody queues meanwhile
  }, asio::detached);
  // Waiter i asks at 1+i ms while the first holder sleeps 20 ms, so they arrive in order 0 to 4
  // and only the queue decides who goes next.
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await sleep_for(std::chrono::milliseconds(1 + i));
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await sleep_for(1ms);
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex mutex;
  bool cancelled_waiter_got_lock = false;
  bool later_waiter_got_lock = false;
  // The holder keeps the lock until the timed waiter has given up, however late the timers fire.
  asio::steady_timer waiter_gave_up(io, asio::steady_timer::time_point::max());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    co_await waiter_gave_up.async_wait(asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // A timed wait for the lock: the timer wins and the lock() is cancelled.
    auto result = co_await (mutex.lock() || sleep_for(5ms));
    cancelled_waiter_got_lock = result.index() == 0;
    // This wakes the holder; its release must skip the cancelled waiter and reach the one that
    // queued behind it at 1 ms.
    waiter_gave_up.cancel();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    auto guard = co_await mutex.lock();
    later_waiter_got_lock = true;
  }, asio::detached);
  io.run();
  EXPECT_FALSE(cancelled_waiter_got_lock);
  EXPECT_TRUE(later_waiter_got_lock);
  EXPECT_TRUE(mutex.try_lock().owns_lock());  // nothing left locked
}

TEST(AsyncMutex, GuardReleasesWhenTheCoroutineFrameIsDestroyed) {
  AsyncMutex mutex;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      co_await sleep_for(1h);  // never finishes: the frame dies with the io_context
    }, asio::detached);
    // The coroutine takes the lock and starts its hour-long sleep; run_for returns with its frame
    // still suspended.
    io.run_for(10ms);
    EXPECT_FALSE(mutex.try_lock().owns_lock());
  }
  // The io_context's destruction at the end of the block destroyed the frame, and with it the
  // guard.
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, ExcludesUnderContentionOnManyThreads) {
  asio::thread_pool pool(8);
  AsyncGuarded<long> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int tasks = 64;
  constexpr int rounds = 200;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (int r = 0; r < rounds; ++r) {
        auto value = co_await counter.lock();
        // `inside` counts coroutines between lock and release, so a nonzero value before the
        // increment means two held the lock at once.
        if (inside.fetch_add(1) != 0) ++overlaps;
        const long seen = *value;
        // Every 16th round yields while holding the lock, letting other threads run between the
        // read and the write.
        if (r % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *value = seen + 1;
        inside.fetch_sub(1);
      }
    }, asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(overlaps, 0);
  long total = 0;
  asio::io_context io;
  // The counter is read through its own lock once the pool has joined: 64 tasks of 200 rounds give
  // 12800.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { total = co_await counter.load(); }, asio::detached);
  io.run();
  EXPECT_EQ(total, tasks * rounds);
}
