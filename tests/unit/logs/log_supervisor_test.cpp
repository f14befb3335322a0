// The supervisor's state table with a fake listing and fake followers, and a short retry.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "logs/log_supervisor.hpp"
#include "support/run_coroutine.hpp"
#include "sync/timers.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace agent::logs;
using test_support::run_until_done;

namespace {

// Fake listing and follower functions shared with the supervisor through `this`, so the fixture
// must outlive every coroutine they start.
struct Fakes {
  int listings = 0;
  int failing_listings = 0;  // the first ones fail
  std::vector<std::string> followed;
  int following = 0;  // followers now running

  ProgramsToFollow programs() {
    // The first `failing_listings` calls fail; after that, each call lists the same two programs.
    return [this]() -> asio::awaitable<agent::Result<std::vector<std::string>>> {
      ++listings;
      if (listings <= failing_listings) co_return agent::Error{"listing failed"};
      co_return std::vector<std::string>{"P", "Q"};
    };
  }
  FollowProgram follow() {
    return [this](std::string program_id) -> asio::awaitable<void> {
      followed.push_back(program_id);
      ++following;
      // The destructor runs when the coroutine frame is destroyed, whether by cancellation or by
      // the context going away, so `following` counts only running followers.
      struct Leave {
        int& count;
        ~Leave() { --count; }
      } leave{following};
      // Waits an hour, so only cancellation or teardown ends a follower within a test.
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
    };
  }
};

template <typename Ready>
asio::awaitable<bool> eventually(Ready ready) {
  // Checks up to 2500 times, 2 ms apart, so a condition gets about 5 s before the wait gives up.
  for (int i = 0; i < 2500; ++i) {
    if (ready()) co_return true;
    co_await agent::sync::sleep_for(2ms);
  }
  co_return false;
}

std::size_t count(const std::string& log, const std::string& line) {
  std::size_t n = 0;
  // The search resumes one character past each match, so overlapping occurrences are counted too.
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

class LogSupervisorTest : public testing::Test {
 protected:
  // Debug is needed for the debug lines counted below; TearDown restores Info.
  void SetUp() override { agent::log::set_threshold(agent::log::Level::Debug); }
  void TearDown() override { agent::log::set_threshold(agent::log::Level::Info); }

  void start() {
    SupervisorOptions options;
    options.retry_after = 30ms;
    // With retry_after at 30 ms, a failed listing is retried quickly enough for the tests.
    agent::spawn_detached(io_.get_executor(),
                          supervise_log_runs(mode_, refresh_, fakes_.programs(), fakes_.follow(), options), "supervisor");
  }

  // Runs what is ready now, without waiting for any timer; the number of handlers run.
  std::size_t run_ready() {
    io_.restart();
    std::size_t ran = 0;
    while (const auto now = io_.poll()) ran += now;
    return ran;
  }

  // Before the context: the followers it still holds end, when it goes, while their counts live.
  Fakes fakes_;
  asio::io_context io_;
  // The mode starts autonomous and the refresh flag starts set, so nothing is followed until the
  // mode turns online.
  agent::SharedConnectionMode mode_ = std::make_shared<agent::ConnectionMode>(agent::Mode::autonomous);
  agent::SharedRefreshProgramLogs refresh_ = std::make_shared<agent::RefreshProgramLogs>(true);
};

}  // namespace

TEST_F(LogSupervisorTest, FollowsOnlyOnlineAndRestartsOnEveryClearedFlag) {
  start();
  std::string log;
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    testing::internal::CaptureStderr();
    co_await agent::sync::sleep_for(20ms);
    EXPECT_TRUE(fakes_.followed.empty());  // autonomous at start: nothing
    co_await mode_->store(agent::Mode::online);
    EXPECT_TRUE(co_await eventually([&] { return fakes_.following == 2; }));
    // The supervisor sets the flag back to true once the run has started.
    EXPECT_TRUE(co_await refresh_->load());

    // Clearing the flag restarts the run: the same two programs are followed again, making four in
    // all, and two stay running.
    co_await refresh_->store(false);
    EXPECT_TRUE(co_await eventually([&] { return fakes_.followed.size() == 4 && fakes_.following == 2; }));
    EXPECT_TRUE(co_await refresh_->load());

    co_await mode_->store(agent::Mode::autonomous);
    EXPECT_TRUE(co_await eventually([&] { return fakes_.following == 0; }));
    co_await agent::sync::sleep_for(20ms);
    log = testing::internal::GetCapturedStderr();
  }());
  EXPECT_EQ(fakes_.followed, (std::vector<std::string>{"P", "Q", "P", "Q"}));
  EXPECT_EQ(fakes_.listings, 2);
  EXPECT_EQ(count(log, "INFO: Starting fetching and sending program logs for any active program channels."), 2u);
  EXPECT_EQ(count(log, "DEBUG: Sent shutdown signal to program logs task to refresh the logs for any deployment, "
                       "stopping or starting of programs"), 1u);
  EXPECT_EQ(count(log, "DEBUG: Program logs task stopped gracefully and will be restarted."), 1u);
  EXPECT_EQ(count(log, "DEBUG: Sent shutdown signal to program logs task.\n"), 1u);
  EXPECT_EQ(count(log, "DEBUG: Program logs task stopped gracefully.\n"), 1u);
  EXPECT_EQ(count(log, "DEBUG: Shutdown signal received for program logs, exiting."), 2u);
  EXPECT_EQ(count(log, "INFO: Stopped fetching and sending program logs."), 2u);
  // Two runs, each stopping two followers, make the expected four cancellations.
  EXPECT_EQ(count(log, "DEBUG: Cancellation signal received for program logs."), 4u);
}

TEST_F(LogSupervisorTest, AFailedListingIsRetriedWhileTheRunIsCurrent) {
  fakes_.failing_listings = 2;
  start();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    co_await mode_->store(agent::Mode::online);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await eventually([&] { return fakes_.following == 2; }));
    // Two failed listings, each followed by a 30 ms wait, take at least 60 ms before both
    // followers run.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 60ms);
  }());
  EXPECT_EQ(fakes_.listings, 3);
}

// A flag change is acted on by the handlers it makes ready, with no timer to wait for, and a
// supervisor whose flags do not change runs nothing at all.
TEST_F(LogSupervisorTest, WaitsForAFlagToChangeAndActsOnTheChangeAtOnce) {
  start();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    co_await mode_->store(agent::Mode::online);
    EXPECT_TRUE(co_await eventually([&] { return fakes_.following == 2; }));
  }());
  // Drains the handlers left ready after the wait.
  run_ready();
  // restart lets run_for work even if the context had stopped after the last poll.
  io_.restart();
  // Zero handlers in 50 ms: with steady flags the supervisor polls nothing, and the followers'
  // hour-long timers do not fire.
  EXPECT_EQ(io_.run_for(50ms), 0u);

  // Spawns the store and runs only what it makes ready, so the checks after it show that the
  // change took effect without waiting for any timer.
  const auto store = [&](auto& flag, auto value) {
    asio::co_spawn(io_, flag->store(value), asio::detached);
    run_ready();
  };
  store(refresh_, false);
  EXPECT_EQ(fakes_.followed.size(), 4u);
  EXPECT_EQ(fakes_.following, 2);
  // The restart lists once more, taking the count from 1 to 2.
  EXPECT_EQ(fakes_.listings, 2);
  bool refreshed = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { refreshed = co_await refresh_->load(); }, asio::detached);
  run_ready();
  EXPECT_TRUE(refreshed);

  store(mode_, agent::Mode::autonomous);
  EXPECT_EQ(fakes_.following, 0);
  store(refresh_, false);  // while autonomous: nothing to restart
  EXPECT_EQ(fakes_.listings, 2);
  store(mode_, agent::Mode::online);
  EXPECT_EQ(fakes_.following, 2);
  // Going online again starts a fresh run with a third listing.
  EXPECT_EQ(fakes_.listings, 3);
  io_.restart();
  EXPECT_EQ(io_.run_for(50ms), 0u);
}
