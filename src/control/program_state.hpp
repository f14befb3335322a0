#pragma once
// The program-state report: the state of every assigned program's container, to the cloud.
#include <boost/asio/awaitable.hpp>

#include "core/shared_flags.hpp"
#include "core/result.hpp"

namespace agent::control {

// One report; a failure ends it and is logged (or not) inside.
boost::asio::awaitable<Status> handle_request_program_overview_message();

// Task body: a report every 5 s while online, first at once, missed ticks back to back.
boost::asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode connection_mode);

}  // namespace agent::control
