#include "parts/sync/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parts::sync {

namespace asio = boost::asio;

// A suspended lock() call: it sleeps on its own timer until unlock() hands it the mutex
// (and cancels the timer) or until its coroutine is cancelled.
struct AsyncMutex::Waiter {
  asio::steady_timer* timer;
  bool granted = false;
};

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard state(state_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter{&timer};
  std::list<Waiter*>::iterator position;
  {
    std::lock_guard state(state_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    position = waiters_.insert(waiters_.end(), &waiter);
  }
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  {
    std::lock_guard state(state_);
    // Ownership handed over by unlock() is kept even when a cancellation raced with it,
    // so that the mutex can never be lost.
    if (waiter.granted) co_return Guard(this);
    waiters_.erase(position);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard state(state_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard state(state_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer->cancel();
}

}  // namespace parts::sync
