#pragma once
// The heartbeat: authenticate every few seconds and keep ConnectionMode up to date.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/shared_flags.hpp"

namespace agent::control {

// Seconds between two authentications of the online-state check.
inline constexpr std::uint16_t C2C_RECONNECT_TIME = 4;

struct CommandChannelCredentials {
  std::string channel;
  std::string token;
};

// One authentication with a fresh configuration; the command-and-control channel and token
// on success. Logs nothing of its own.
boost::asio::awaitable<Result<CommandChannelCredentials>> authenticate_to_cloud();

// Task body: authenticates every c2c_reconnect_time seconds (first at once, missed ticks back
// to back) and flips ConnectionMode, logging each transition; every switch to online mode
// starts a WireGuard refresh.
boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode);

}  // namespace agent::control
