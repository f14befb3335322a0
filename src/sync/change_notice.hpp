#pragma once
// Tells coroutines on any threads that something they watch has changed, so that they wait for
// the change instead of looking again and again. A watcher takes the version first, then looks
// at what it watches, then waits for a change since that version: a change made after the
// version was taken ends the wait at once, also one made before the wait began, so none is
// missed.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <list>
#include <mutex>

namespace agent::sync {

class ChangeNotice {
 public:
  using Version = std::uint64_t;

  ChangeNotice() = default;
  ChangeNotice(const ChangeNotice&) = delete;
  ChangeNotice& operator=(const ChangeNotice&) = delete;

  Version version() const;
  // Ends every wait for a change since an earlier version.
  void notify();
  // Returns once the version is no longer `seen`. A cancelled wait throws
  // boost::system::system_error(operation_aborted), so it can stand in an awaitable-operator
  // expression beside other waits.
  boost::asio::awaitable<void> changed_since(Version seen);

 private:
  struct Waiter;

  mutable std::mutex state_;
  Version version_ = 0;
  std::list<Waiter*> waiters_;
};

}  // namespace agent::sync
