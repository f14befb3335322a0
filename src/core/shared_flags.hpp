#pragma once
// The two process-wide flags, each behind an async mutex, shared by pointer.
#include <memory>

#include "sync/async_mutex.hpp"

namespace agent {

enum class Mode {
  online,      // the last authentication succeeded
  autonomous,  // no successful authentication yet, or the last one failed
};

// The agent's mode; the online-state check alone changes it.
class ConnectionMode final : public sync::AsyncGuarded<Mode> {
 public:
  using AsyncGuarded::AsyncGuarded;

  boost::asio::awaitable<bool> is_autonomous() { co_return co_await load() == Mode::autonomous; }
};

// false: the running log-following task is out of date and must be restarted.
class RefreshProgramLogs final : public sync::AsyncGuarded<bool> {
 public:
  using AsyncGuarded::AsyncGuarded;
};

using SharedConnectionMode = std::shared_ptr<ConnectionMode>;
using SharedRefreshProgramLogs = std::shared_ptr<RefreshProgramLogs>;

}  // namespace agent
