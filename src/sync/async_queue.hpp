#pragma once
// A bounded queue between coroutines on any threads. A timed pop never loses an element:
// the wait is only on a doorbell, and the queue itself is checked under its lock after
// every wake-up, whatever woke the waiter. Besides the number of items, a queue may bound
// their weight (for example the bytes they hold). A queue may also tell a ChangeNotice of each
// item it takes in, so that one consumer can wait on many queues at once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <memory>
#include <optional>

#include "sync/change_notice.hpp"

namespace agent::sync {

template <typename T>
class AsyncQueue {
 public:
  // The share of the weight bound that an item takes.
  using Weigh = std::size_t (*)(const T&);

  AsyncQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : AsyncQueue(std::move(executor), capacity, std::numeric_limits<std::size_t>::max(), nullptr) {}
  // Also bounded in weight: a push waits while the queued items and the new one would weigh
  // more than `max_weight` together, except that an empty queue takes any one item.
  // `arrivals`, when given, is notified after each item is queued.
  AsyncQueue(boost::asio::any_io_executor executor, std::size_t capacity, std::size_t max_weight, Weigh weigh,
             std::shared_ptr<ChangeNotice> arrivals = nullptr)
      : capacity_(capacity),
        max_weight_(max_weight),
        weigh_(weigh),
        arrivals_(std::move(arrivals)),
        item_ready_(executor, 1),
        space_ready_(executor, 1) {}

  // Waits while the queue is full. False once the queue is closed.
  boost::asio::awaitable<bool> push(T item) {
    const std::size_t weight = weight_of(item);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) {
          // Pass the wake-up on: every producer still waiting must see the close too.
          space_ready_.try_send(boost::system::error_code());
          co_return false;
        }
        if (items_.empty() || (items_.size() < capacity_ && weight <= max_weight_ - std::min(weight_, max_weight_))) {
          weight_ += weight;
          items_.push_back(std::move(item));
          item_ready_.try_send(boost::system::error_code());
          break;
        }
      }
      co_await space_ready_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    tell_arrival();
    co_return true;
  }

  // Adds an item at once, past the bounds if need be; for small control items.
  void push_now(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      weight_ += weight_of(item);
      items_.push_back(std::move(item));
      item_ready_.try_send(boost::system::error_code());
    }
    tell_arrival();
  }

  // Adds an item at once; when a queued item is `same_kind` as it, takes that item's place
  // instead, so a stream of such items holds one place at most (beyond the bounds if need be).
  template <typename Predicate>
  void push_latest(T item, Predicate same_kind) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      weight_ += weight_of(item);
      const auto queued = std::find_if(items_.begin(), items_.end(), same_kind);
      if (queued != items_.end()) {
        weight_ -= weight_of(*queued);
        *queued = std::move(item);
        return;  // its place was told of already
      }
      items_.push_back(std::move(item));
      item_ready_.try_send(boost::system::error_code());
    }
    tell_arrival();
  }

  // The oldest item, or none when nothing arrived within `window`.
  boost::asio::awaitable<std::optional<T>> pop_for(std::chrono::steady_clock::duration window) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    const auto deadline = std::chrono::steady_clock::now() + window;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    for (;;) {
      if (auto item = try_pop()) co_return item;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      // Losing a doorbell ring to the timer is harmless: the queue is checked again above.
      co_await (item_ready_.async_receive(tuple) || timer.async_wait(tuple));
    }
  }

  // Returns once an item is queued or the queue is closed (nothing more will come), at once when
  // either holds, and takes nothing: for a consumer that waits for an item without holding what
  // it needs to handle one.
  boost::asio::awaitable<void> wait_ready() {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || closed_) co_return;
      }
      co_await item_ready_.async_receive(tuple);
    }
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    weight_ -= weight_of(item);
    space_ready_.try_send(boost::system::error_code());
    return item;
  }

  // Wakes every waiting producer, and a consumer waiting for an item, for good; items already
  // queued stay poppable.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    space_ready_.try_send(boost::system::error_code());
    item_ready_.try_send(boost::system::error_code());
  }

 private:
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::size_t weight_of(const T& item) const { return weigh_ ? weigh_(item) : 0; }
  // Outside the queue's lock: the notice takes a lock of its own.
  void tell_arrival() {
    if (arrivals_) arrivals_->notify();
  }

  std::mutex mutex_;
  std::deque<T> items_;
  const std::size_t capacity_;
  const std::size_t max_weight_;
  const Weigh weigh_;
  const std::shared_ptr<ChangeNotice> arrivals_;
  std::size_t weight_ = 0;  // of the queued items
  bool closed_ = false;
  Doorbell item_ready_;
  Doorbell space_ready_;
};

}  // namespace agent::sync
