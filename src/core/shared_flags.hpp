#pragma once
// The two process-wide flags, each behind an async mutex, shared by pointer. Their users wait for
// a change of them rather than look at them on a period.
#include <memory>

#include "sync/async_watched.hpp"

namespace agent {

enum class Mode {
  online,      // the last authentication succeeded
  autonomous,  // no successful authentication yet, or the last one failed
};

// The agent's mode; the online-state check alone changes it.
class ConnectionMode final : public sync::AsyncWatched<Mode> {
 public:
  using AsyncWatched::AsyncWatched;

  boost::asio::awaitable<bool> is_autonomous() { co_return co_await load() == Mode::autonomous; }
};

// false: the running log-following task is out of date and must be restarted.
class RefreshProgramLogs final : public sync::AsyncWatched<bool> {
 public:
  using AsyncWatched::AsyncWatched;
};

using SharedConnectionMode = std::shared_ptr<ConnectionMode>;
using SharedRefreshProgramLogs = std::shared_ptr<RefreshProgramLogs>;

}  // namespace agent
