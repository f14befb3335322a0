#pragma once
// A value behind an AsyncMutex whose changes can be awaited: it is only read and written whole
// (the lock held for that one copy), and every write that changes it notifies the waiters, who
// never hold the lock while they wait.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "sync/async_mutex.hpp"
#include "sync/change_notice.hpp"

namespace agent::sync {

template <typename T>
class AsyncWatched {
 public:
  explicit AsyncWatched(T value = T{}) : value_(std::move(value)) {}

  // Take it before load(): changed_since() then returns at once for a change made after it.
  ChangeNotice::Version version() const { return changes_.version(); }

  boost::asio::awaitable<T> load() {
    auto guard = co_await mutex_.lock();
    co_return value_;
  }

  boost::asio::awaitable<void> store(T value) {
    auto guard = co_await mutex_.lock();
    if (value_ == value) co_return;
    value_ = std::move(value);
    changes_.notify();
  }

  // Returns once a store() has changed the value since `seen` was taken.
  boost::asio::awaitable<void> changed_since(ChangeNotice::Version seen) { return changes_.changed_since(seen); }

 private:
  AsyncMutex mutex_;
  T value_;
  ChangeNotice changes_;
};

}  // namespace agent::sync
