#pragma once
#include <boost/asio/awaitable.hpp>

#include "cloud/local_state.hpp"

namespace agent::cloud {

// Runs `ip --json route list` and returns the main routing table, or the reason it could
// not be read. Never ends the calling task.
boost::asio::awaitable<Result<LocalState>> get_local_state();

}  // namespace agent::cloud
