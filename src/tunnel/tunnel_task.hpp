#pragma once
// The broker tunnel: a consumer connection that brings the cloud's wrapped HTTP requests and a
// producer connection that takes the answers back, re-made with back-off while online.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "core/shared_flags.hpp"

namespace agent::tunnel {

inline constexpr auto FIRST_BACKOFF = std::chrono::seconds(1);
inline constexpr auto MAX_BACKOFF = std::chrono::seconds(60);
inline constexpr auto AUTONOMOUS_RECHECK = std::chrono::seconds(5);
// Largest message and frame on both connections.
inline constexpr std::size_t TUNNEL_MAX_MESSAGE = 64 * 1024 * 1024;

// Returns only when it cannot start (no agent id configured).
boost::asio::awaitable<void> run_tunnel(SharedConnectionMode connection_mode);

}  // namespace agent::tunnel
