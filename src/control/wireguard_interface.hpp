#pragma once
// Applies a configuration from the cloud to the device's one WireGuard interface with the
// system's tools: `ip` directly, `wg-quick` and `sysctl` through `sudo`, which must let the
// agent's user run them without a password. Each step waits for its command on the child
// process pool and the pause on a timer, so the runtime's threads serve other tasks meanwhile;
// every command has a time limit, past which it is stopped and its step counts as failed.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "control/wireguard_config.hpp"

namespace agent::control {

inline constexpr std::string_view WIREGUARD_INTERFACE = "plovane0";
inline constexpr std::string_view WIREGUARD_CONFIG_FILE = "/etc/wireguard/plovane0.conf";
// How long `wg-quick up` or `down` may take before it is stopped and counts as failed.
inline constexpr std::chrono::milliseconds WG_QUICK_LIMIT = std::chrono::seconds(60);

// Down, a pause of 5 s, the configuration file replaced (owner-only), up, forwarding on: every
// step runs whatever happened before. True when the file was written and the interface came up.
boost::asio::awaitable<bool> update_wireguard_config(const WireguardConfigResponse& response);

// True when the interface existed and `wg-quick down` succeeded within `time_limit`.
boost::asio::awaitable<bool> bring_down_wireguard_interface(std::string_view name,
                                                            std::chrono::milliseconds time_limit = WG_QUICK_LIMIT);
// True when `wg-quick up` succeeded within `time_limit`.
boost::asio::awaitable<bool> bring_up_wireguard_interface(std::string_view name,
                                                          std::chrono::milliseconds time_limit = WG_QUICK_LIMIT);
// net.ipv4.ip_forward=1; the outcome is only logged.
boost::asio::awaitable<void> enable_packet_forwarding();

}  // namespace agent::control
