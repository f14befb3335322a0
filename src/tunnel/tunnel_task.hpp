#pragma once
// The broker tunnel: a consumer connection that brings the cloud's wrapped HTTP requests and a
// producer connection that takes the answers back, re-made with back-off while online.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "core/shared_flags.hpp"
#include "tunnel/producer_writer.hpp"

namespace agent::tunnel {

// Largest message and frame on both connections.
inline constexpr std::size_t TUNNEL_MAX_MESSAGE = 64 * 1024 * 1024;

// The tunnel's periods; tests shorten them.
struct TunnelTimings {
  std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(60);
  std::chrono::steady_clock::duration autonomous_recheck = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ping_period = TUNNEL_PING_PERIOD;
};

// Returns only when it cannot start (no agent id configured).
boost::asio::awaitable<void> run_tunnel(SharedConnectionMode connection_mode, TunnelTimings timings = {});

}  // namespace agent::tunnel
