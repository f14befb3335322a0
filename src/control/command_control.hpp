#pragma once
// Command and control: the object through which start-up brings up the cloud link.
#include <boost/asio/awaitable.hpp>

#include "cloud/agent_api.hpp"
#include "core/shared_flags.hpp"
#include "config/agent_config.hpp"

namespace agent::control {

class CommandControl {
 public:
  // The first reading of the configuration file: a missing or malformed file ends the process.
  static CommandControl create();

  // Spawns the online-state check, builds and initialises the shared channel manager (its
  // grants and channels; a failure is logged), then spawns the command link, the log
  // supervisor and the state report, keeping their order; the tasks run on their own.
  boost::asio::awaitable<void> initialize(SharedConnectionMode connection_mode,
                                          SharedRefreshProgramLogs refresh_program_logs) const;

 private:
  CommandControl(cloud::AgentApi agent_api, config::AgentConfig config)
      : agent_api_(std::move(agent_api)), config_(std::move(config)) {}

  cloud::AgentApi agent_api_;
  config::AgentConfig config_;
};

}  // namespace agent::control
