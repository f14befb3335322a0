/*
 * Waits on steady timers: sleep_for once, and PeriodicTimer::tick until its planned time, after
 * which it moves that time one period on.
 */
#include "sync/timers.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::sync {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> PeriodicTimer::tick() {
  timer_.expires_at(next_tick_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  next_tick_ += period_;
}

}  // namespace agent::sync
