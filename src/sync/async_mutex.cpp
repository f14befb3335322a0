#include "sync/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::sync {

namespace asio = boost::asio;

// A suspended lock() call: it waits on its own one-slot channel until unlock() hands it the
// mutex, or until its coroutine is cancelled. The channel keeps the wake-up even when unlock()
// runs before the waiter has started to wait.
struct AsyncMutex::Waiter {
  using WakeUp = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  WakeUp* wake_up;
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
  Waiter::WakeUp wake_up(co_await asio::this_coro::executor, 1);
  Waiter waiter{&wake_up};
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
  co_await wake_up.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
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
  next->wake_up->try_send(boost::system::error_code());
}

}  // namespace agent::sync
