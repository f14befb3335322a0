/*
 * Builds the command-and-control object from the configuration file and, once it is initialized,
 * starts its background tasks on the caller's executor.
 */
#include "parts/cc/cc_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include "parts/cc/command_link.hpp"
#include "parts/cc/command_text.hpp"
#include "parts/cc/online_state.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/logger.hpp"
#include "parts/sync/spawn.hpp"

namespace parts::cc {

// Each of the two arguments loads the configuration file on its own, so the file is read twice
// here.
CommandControl CommandControl::create() { return CommandControl(api::AgentApi(AgentConfig::load()), AgentConfig::load()); }

boost::asio::awaitable<void> CommandControl::initialize(SharedConnectionMode connection_mode,
                                                        SharedRefreshProgramLogs refresh_program_logs) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  log::info(CC_TARGET, "Parameter 'c2c_reconnect_time' set to {} seconds", C2C_RECONNECT_TIME);
  // All three tasks share the same connection-mode pointer; the log-refresh flag goes only to the
  // worker loop.
  sync::spawn_detached(executor, periodically_check_online_state(connection_mode), "periodically_check_online_state");
  sync::spawn_detached(executor, start_tirn_worker_loop(connection_mode, refresh_program_logs),
                       "start_tirn_worker_loop");
  sync::spawn_detached(executor, send_program_state_to_cloud(connection_mode), "send_program_state_to_cloud");
}

}  // namespace parts::cc
