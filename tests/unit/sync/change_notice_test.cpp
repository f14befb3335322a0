/*
 * Tests ChangeNotice, a version counter: `notify` moves the version forward, and
 * `changed_since(v)` ends once the version differs from `v`, even if that happened before the wait
 * began. AsyncWatched holds a value whose version moves only when `store` writes a different
 * value. `ends_within` races a wait against a timer to tell a change from none.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "sync/async_watched.hpp"
#include "sync/change_notice.hpp"
#include "sync/timers.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using agent::sync::AsyncWatched;
using agent::sync::ChangeNotice;
using agent::sync::sleep_for;

namespace {

// Whether the wait ended before a timer of `bound`: true for a change, false for none.
asio::awaitable<bool> ends_within(asio::awaitable<void> wait, std::chrono::milliseconds bound) {
  // The `||` operator cancels whichever operation loses the race, so a wait that times out is
  // cancelled rather than left pending.
  const auto ended = co_await (std::move(wait) || sleep_for(bound));
  // Index 0 is the wait's slot in the result variant; index 1 means the timer won.
  co_return ended.index() == 0;
}

}  // namespace

TEST(ChangeNotice, AChangeSinceTheVersionEndsEveryWaitAlsoOneThatBeganAfterIt) {
  asio::io_context io;
  ChangeNotice notice;
  const auto before = notice.version();
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await notice.changed_since(before);
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  // Both wait from `before`, which is still the present version, so neither ends yet.
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);

  notice.notify();
  io.poll();
  // A single `notify` ends every wait pending from that version.
  EXPECT_EQ(woken, 2);

  // The change came before this wait began: it returns at once. A wait since the present
  // version still waits.
  io.restart();
  // This third waiter still waits from the old `before`, which the notify already passed.
  asio::co_spawn(io, waiter(), asio::detached);
  bool changed_again = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    changed_again = co_await ends_within(notice.changed_since(notice.version()), 20ms);
  }, asio::detached);
  // `run` returns once the stale waiter ends and the 20ms timer beats the fresh wait.
  io.run();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(changed_again);
}

TEST(ChangeNotice, ACancelledWaitLeavesNothingBehind) {
  asio::io_context io;
  ChangeNotice notice;
  bool changed = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The 1ms timer wins and cancels the wait.
    changed = co_await ends_within(notice.changed_since(notice.version()), 1ms);
  }, asio::detached);
  io.run();
  EXPECT_FALSE(changed);
  notice.notify();  // would reach the gone waiter if it had stayed on the list
  // After one `notify` the version reads 1, and the cancelled waiter's stale entry did not get in
  // the way.
  EXPECT_EQ(notice.version(), 1u);
}

TEST(ChangeNotice, ANotifyOnAnotherThreadWakesTheWaiter) {
  asio::thread_pool pool(2);
  ChangeNotice notice;
  std::atomic<bool> waiting{false};
  auto waited = asio::co_spawn(asio::make_strand(pool), [&]() -> asio::awaitable<void> {
    const auto seen = notice.version();
    waiting = true;
    co_await notice.changed_since(seen);
  }, asio::use_future);
  while (!waiting) std::this_thread::yield();
  notice.notify();
  // The ten-second bound turns a lost wakeup into a failure instead of a hang.
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
  pool.join();
}

TEST(AsyncWatched, OnlyAStoreThatChangesTheValueEndsAWait) {
  asio::io_context io;
  AsyncWatched<bool> flag(true);
  bool after_same = true, after_other = false, value = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto seen = flag.version();
    // Storing the value it already holds leaves the version unchanged, so the wait from `seen`
    // times out.
    co_await flag.store(true);
    after_same = co_await ends_within(flag.changed_since(seen), 20ms);
    co_await flag.store(false);
    after_other = co_await ends_within(flag.changed_since(seen), 20ms);
    // `store` and `load` are both awaited; the final value is false.
    value = co_await flag.load();
  }, asio::detached);
  io.run();
  EXPECT_FALSE(after_same);
  EXPECT_TRUE(after_other);
  EXPECT_FALSE(value);
}
