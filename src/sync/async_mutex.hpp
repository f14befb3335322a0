#pragma once
// A coroutine-aware mutex: lock() suspends the calling coroutine instead of a thread.
// Waiters are served in arrival order; a waiter whose coroutine is cancelled leaves the
// queue; the guard releases the mutex when it is destroyed, also when the coroutine frame
// that holds it is destroyed.
#include <boost/asio/awaitable.hpp>

#include <list>
#include <mutex>
#include <utility>

namespace agent::sync {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws boost::system::system_error(operation_aborted) when cancelled while waiting.
  boost::asio::awaitable<Guard> lock();
  // Takes the mutex only when it is free and nobody waits; an empty guard otherwise.
  Guard try_lock();

 private:
  struct Waiter;
  void unlock();

  std::mutex state_;
  bool locked_ = false;
  std::list<Waiter*> waiters_;
};

// A value that is only reached while its mutex is held.
template <typename T>
class AsyncGuarded {
 public:
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncGuarded;
    Access(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  explicit AsyncGuarded(T value = T{}) : value_(std::move(value)) {}

  boost::asio::awaitable<Access> lock() { co_return Access(co_await mutex_.lock(), &value_); }

  // Copies the value out, holding the lock only for the copy.
  boost::asio::awaitable<T> load() {
    auto guard = co_await mutex_.lock();
    co_return value_;
  }
  // Replaces the value, holding the lock only for the write.
  boost::asio::awaitable<void> store(T value) {
    auto guard = co_await mutex_.lock();
    value_ = std::move(value);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace agent::sync
