#pragma once
// A one-way signal between coroutines on any threads: once set it stays set, and every wait,
// earlier or later, returns. A wait is cancellable, so it can stand in an awaitable-operator
// expression beside other waits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace agent::sync {

class AsyncEvent {
 public:
  explicit AsyncEvent(const boost::asio::any_io_executor& executor) : doorbell_(executor, 1) {}

  void set() {
    set_.store(true);
    doorbell_.try_send(boost::system::error_code());
  }
  bool is_set() const { return set_.load(); }

  boost::asio::awaitable<void> wait() {
    while (!set_.load()) {
      co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Pass the ring on to the next waiter.
    doorbell_.try_send(boost::system::error_code());
  }

 private:
  std::atomic<bool> set_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

}  // namespace agent::sync
