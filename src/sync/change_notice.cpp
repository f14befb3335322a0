#include "sync/change_notice.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::sync {

namespace asio = boost::asio;

// A suspended changed_since() call, woken through its own one-slot channel, which keeps the
// wake-up even when notify() runs before the waiter has started to wait.
struct ChangeNotice::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake_up(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_up;
};

ChangeNotice::Version ChangeNotice::version() const {
  std::lock_guard state(state_);
  return version_;
}

void ChangeNotice::notify() {
  std::lock_guard state(state_);
  ++version_;
  for (Waiter* waiter : waiters_) waiter->wake_up.try_send(boost::system::error_code());
}

asio::awaitable<void> ChangeNotice::changed_since(Version seen) {
  Waiter waiter(co_await asio::this_coro::executor);
  std::list<Waiter*>::iterator position;
  {
    std::lock_guard state(state_);
    if (version_ != seen) co_return;
    position = waiters_.insert(waiters_.end(), &waiter);
  }
  // Leaves the list however the wait ends, also when the coroutine is destroyed while it waits.
  struct Leave {
    ChangeNotice& notice;
    std::list<Waiter*>::iterator position;
    ~Leave() {
      std::lock_guard state(notice.state_);
      notice.waiters_.erase(position);
    }
  } leave{*this, position};
  boost::system::error_code cancelled;
  co_await waiter.wake_up.async_receive(asio::redirect_error(asio::use_awaitable, cancelled));
  if (version() == seen) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace agent::sync
