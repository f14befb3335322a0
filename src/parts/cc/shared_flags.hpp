#pragma once
// The two process-wide flags, each a boolean behind an async mutex, shared by pointer.
#include <memory>

#include "parts/sync/async_mutex.hpp"

namespace parts::cc {

// true: autonomous (no successful authentication yet, or the last one failed); false: online.
class ConnectionMode final : public sync::AsyncGuarded<bool> {
 public:
  using AsyncGuarded::AsyncGuarded;
};

// false: the running log-following task is out of date and must be restarted.
class RefreshProgramLogs final : public sync::AsyncGuarded<bool> {
 public:
  using AsyncGuarded::AsyncGuarded;
};

using SharedConnectionMode = std::shared_ptr<ConnectionMode>;
using SharedRefreshProgramLogs = std::shared_ptr<RefreshProgramLogs>;

}  // namespace parts::cc
