#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace agent::sync {

// Suspends the calling coroutine for the duration.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Ticks every period: the first tick at once; ticks missed while the caller was busy follow
// back to back until the schedule has caught up, so none is skipped.
class PeriodicTimer {
 public:
  PeriodicTimer(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
      : timer_(executor), period_(period), next_tick_(std::chrono::steady_clock::now()) {}

  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_tick_;
};

}  // namespace agent::sync
