/*
 * Tests AsyncQueue, a coroutine queue bounded by an item count and optionally by a total weight.
 * Producers `push` and wait while the queue is full, or use `push_now` and `push_latest`, which
 * never wait. Consumers use `try_pop`, `pop_for` with a deadline or `wait_ready`. `close` releases
 * every waiting producer and consumer and leaves queued items poppable. Queues given one shared
 * ChangeNotice bump its version for each item that takes a new place.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/async_queue.hpp"
#include "sync/change_notice.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::sync::AsyncQueue;

// Windows that end at the moment an item arrives must never swallow it.
TEST(AsyncQueue, TimedPopsOnOtherThreadsLoseNothingAndKeepOrder) {
  // Four threads, with producer and consumer each on its own strand, so pushes and timed pops
  // really run at the same time.
  asio::thread_pool pool(4);
  AsyncQueue<int> queue(pool.get_executor(), 8);
  constexpr int items = 5000;
  auto producer = asio::co_spawn(asio::make_strand(pool), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < items; ++i) {
      // Every seventh item the producer yields before pushing, so many 50µs pop windows close
      // right around an arrival.
      if (i % 7 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_TRUE(co_await queue.push(i));
    }
  }, asio::use_future);
  std::vector<int> got;
  int timeouts = 0;
  auto consumer = asio::co_spawn(asio::make_strand(pool), [&]() -> asio::awaitable<void> {
    while (got.size() < items) {
      // An empty result means the window ended with nothing; timeouts are counted but not
      // asserted, since their number depends on scheduling.
      auto item = co_await queue.pop_for(std::chrono::microseconds(50));
      if (item) got.push_back(*item);
      else ++timeouts;
    }
  }, asio::use_future);
  producer.get();
  consumer.get();
  pool.join();
  ASSERT_EQ(got.size(), std::size_t(items));
  // A strict 0..4999 sequence shows that no timed-out pop took an item and dropped it, and that
  // none came out of order.
  for (int i = 0; i < items; ++i) ASSERT_EQ(got[i], i);
}

TEST(AsyncQueue, FullQueueHoldsTheProducerAndCloseReleasesIt) {
  asio::thread_pool pool(2);
  // Capacity 2: the producer's third push (item 2) has to wait.
  AsyncQueue<int> queue(pool.get_executor(), 2);
  std::atomic<int> pushed{0};
  auto producer = asio::co_spawn(pool, [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 3; ++i) {
      if (!co_await queue.push(i)) co_return false;
      ++pushed;
    }
    co_return true;
  }, asio::use_future);
  // Gives the producer time to push 0 and 1 and block on 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed, 2);
  queue.push_now(99);  // control items go past the capacity
  queue.close();
  // The waiting push returns false, so item 2 is never queued and the coroutine returns false.
  EXPECT_FALSE(producer.get());
  // Items queued before `close` stay in FIFO order and can still be popped; then the queue reports
  // empty.
  EXPECT_EQ(queue.try_pop(), 0);
  EXPECT_EQ(queue.try_pop(), 1);
  EXPECT_EQ(queue.try_pop(), 99);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
  pool.join();
}

TEST(AsyncQueue, CloseReleasesEveryWaitingProducer) {
  asio::thread_pool pool(2);
  // Capacity 1, filled by `push_now(0)`, so all three coroutine pushes below must wait.
  AsyncQueue<int> queue(pool.get_executor(), 1);
  ASSERT_TRUE(queue.try_pop() == std::nullopt);
  queue.push_now(0);
  std::vector<std::future<bool>> producers;
  for (int i = 1; i <= 3; ++i) {
    producers.push_back(asio::co_spawn(pool, [&queue, i]() -> asio::awaitable<bool> {
      co_return co_await queue.push(i);
    }, asio::use_future));
  }
  std::this_thread::sleep_for(50ms);
  queue.close();
  for (auto& producer : producers) {
    // The two-second bound turns a producer that `close` failed to release into a failure instead
    // of a hang.
    ASSERT_EQ(producer.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(producer.get());
  }
  pool.join();
}

TEST(AsyncQueue, CloseReleasesAConsumerWaitingForAnItem) {
  asio::thread_pool pool(2);
  AsyncQueue<int> queue(pool.get_executor(), 1);
  // `wait_ready` on an empty queue suspends until an item arrives or the queue closes.
  auto consumer = asio::co_spawn(pool, [&queue]() -> asio::awaitable<void> { co_await queue.wait_ready(); },
                                 asio::use_future);
  // Still pending after 50ms: the wait does not end on its own.
  ASSERT_EQ(consumer.wait_for(50ms), std::future_status::timeout);
  queue.close();  // nothing more will come
  ASSERT_EQ(consumer.wait_for(2s), std::future_status::ready);
  pool.join();
}

TEST(AsyncQueue, LatestOfAKindTakesTheQueuedOnesPlace) {
  asio::io_context io;
  // Trace: 1 is queued, then -1 is appended. -2 through -1000 each replace the single negative in
  // place. `push_now(2)` appends past capacity 2. Finally -1001 replaces -1000 in the second slot.
  AsyncQueue<int> queue(io.get_executor(), 2);
  const auto negative = [](int queued) { return queued < 0; };
  queue.push_now(1);
  // None of these calls waits, although the queue is already at its capacity of 2 after -1 is
  // appended.
  for (int i = 1; i <= 1000; ++i) queue.push_latest(-i, negative);
  queue.push_now(2);
  queue.push_latest(-1001, negative);
  EXPECT_EQ(queue.try_pop(), 1);
  EXPECT_EQ(queue.try_pop(), -1001);  // keeps the first one's place
  EXPECT_EQ(queue.try_pop(), 2);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(AsyncQueue, AWeightBoundHoldsTheProducerButAnEmptyQueueTakesAnyItem) {
  asio::io_context io;
  // Up to 8 items, total weight 10, weight being string length.
  AsyncQueue<std::string> queue(io.get_executor(), 8, 10, [](const std::string& item) { return item.size(); });
  std::size_t pushed = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (std::string item : {std::string(15, 'a'), std::string(2, 'b'), std::string(8, 'c'), std::string(1, 'd')}) {
      EXPECT_TRUE(co_await queue.push(std::move(item)));
      ++pushed;
    }
  }, asio::detached);
  // `poll` runs the producer until it waits: 15 'a' went into the empty queue, and "bb" waits
  // because 15 + 2 > 10.
  io.poll();
  EXPECT_EQ(pushed, 1u);  // heavier than the bound alone, and still taken
  queue.push_now("0123456789");  // control items go past the bound, and count
  EXPECT_EQ(queue.try_pop(), std::string(15, 'a'));
  // Weight is now 10 (the control item), and 10 + 2 > 10, so the producer still waits.
  io.poll();
  EXPECT_EQ(pushed, 1u);
  EXPECT_EQ(queue.try_pop(), "0123456789");
  // At weight 0, "bb" (2) and the 8 c's (10 in all) fit; "d" would make 11.
  io.poll();
  EXPECT_EQ(pushed, 3u);  // 2 + 8 fit; 1 more would not
  EXPECT_EQ(queue.try_pop(), "bb");
  // At weight 8 after "bb" leaves, "d" fits (9).
  io.poll();
  EXPECT_EQ(pushed, 4u);
  EXPECT_EQ(queue.try_pop(), std::string(8, 'c'));
  EXPECT_EQ(queue.try_pop(), "d");
}

// A consumer of many queues waits on their shared notice: each item that takes a new place in
// any queue ends a wait begun before it, whichever way it was pushed.
TEST(AsyncQueue, EachNewItemOfEveryQueueIsToldToTheArrivalsNotice) {
  asio::io_context io;
  auto arrivals = std::make_shared<agent::sync::ChangeNotice>();
  // Both queues report to one notice; a null weight function and a bound of 1000 do not limit
  // these small tests.
  AsyncQueue<int> first(io.get_executor(), 4, 1000, nullptr, arrivals);
  AsyncQueue<int> second(io.get_executor(), 4, 1000, nullptr, arrivals);
  const auto negative = [](int queued) { return queued < 0; };
  auto told = arrivals->version();
  // Returns whether the version moved since the last call and records the current one; each
  // `EXPECT` below checks only the step just before it.
  const auto new_since = [&] {
    const auto before = std::exchange(told, arrivals->version());
    return told != before;
  };

  asio::co_spawn(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await first.push(1)); }, asio::detached);
  // `run` stops once no work is left, so `restart` is needed before the context can run again.
  io.run();
  io.restart();
  EXPECT_TRUE(new_since());
  second.push_now(2);
  EXPECT_TRUE(new_since());
  second.push_latest(-1, negative);
  EXPECT_TRUE(new_since());
  second.push_latest(-2, negative);  // takes the queued ping's place: nothing new to take
  EXPECT_FALSE(new_since());

  bool woken = false;
  // Waits from the present version, so only a later arrival can end it.
  const auto seen = arrivals->version();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await arrivals->changed_since(seen);
    woken = true;
  }, asio::detached);
  // `poll` runs the waiter up to its suspension; nothing has changed, so it stays asleep.
  io.poll();
  EXPECT_FALSE(woken);
  first.push_now(3);
  // The push on the other queue bumps the shared version, which resumes the waiter; `run` then
  // returns with no work left.
  io.run();
  EXPECT_TRUE(woken);
}
