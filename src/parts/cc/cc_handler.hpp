#pragma once
// Command and control: the object through which start-up brings up the cloud link.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "parts/api/agent_api.hpp"
#include "parts/cc/shared_flags.hpp"
#include "parts/config.hpp"

namespace parts::cc {

// Seconds between two authentications of the online-state check.
inline constexpr std::uint16_t C2C_RECONNECT_TIME = 4;

class CommandControl {
 public:
  // The first reading of the configuration file: a missing or malformed file ends the process.
  static CommandControl create();

  // Spawns the online-state check, then the command link, keeping their order; returns at
  // once, the tasks run on their own.
  boost::asio::awaitable<void> initialize(SharedConnectionMode connection_mode,
                                          SharedRefreshProgramLogs refresh_program_logs) const;

 private:
  CommandControl(api::AgentApi agent_api, AgentConfig config)
      : agent_api_(std::move(agent_api)), config_(std::move(config)) {}

  api::AgentApi agent_api_;
  AgentConfig config_;
};

}  // namespace parts::cc
