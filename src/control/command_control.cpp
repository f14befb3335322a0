/*
 * Brings up the agent's cloud side. It builds a channel manager shared through an async guard and
 * initialises it under its lock. It then leaves the online-state check, the command link, log
 * sending and the state report running as detached tasks on the caller's executor.
 */
#include "control/command_control.hpp"

#include <boost/asio/this_coro.hpp>

#include "channels/channel_manager.hpp"
#include "control/command_link.hpp"
#include "control/command_text.hpp"
#include "control/online_state.hpp"
#include "control/program_state.hpp"
#include "core/logger.hpp"
#include "logs/log_supervisor.hpp"
#include "core/spawn.hpp"

namespace agent::control {

// Each argument reads the configuration file afresh, so a missing or bad file ends the process
// before the object is made.
CommandControl CommandControl::create() { return CommandControl(cloud::AgentApi(config::AgentConfig::load()), config::AgentConfig::load()); }

boost::asio::awaitable<void> CommandControl::initialize(SharedConnectionMode connection_mode,
                                                        SharedRefreshProgramLogs refresh_program_logs) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  log::info("Parameter 'c2c_reconnect_time' set to {} seconds", C2C_RECONNECT_TIME);
  spawn_detached(executor, periodically_check_online_state(connection_mode), "periodically_check_online_state");

  auto channel_api = std::make_shared<channels::ChannelApiClient>(config::AgentConfig::load());
  auto channel_manager =
      std::make_shared<sync::AsyncGuarded<channels::ChannelManager>>(channels::ChannelManager(std::move(channel_api)));
  {
    // The lock lives only in this block, so it is released before the log task, which shares the
    // manager, is spawned.
    auto manager = co_await channel_manager->lock();
    const auto initialized = co_await manager->initialize(refresh_program_logs);
    // A failed initialisation is only logged, and the tasks below start regardless.
    if (initialized) {
      log::info("Channel manager initialized successfully.");
    } else {
      log::error("Failed to initialize channel manager: {}", channels::debug_form(initialized.error()));
    }
  }

  spawn_detached(executor, start_command_link(connection_mode, refresh_program_logs),
                       "start_command_link");
  spawn_detached(executor, logs::send_program_logs(connection_mode, channel_manager, refresh_program_logs),
                 "send_program_logs");
  spawn_detached(executor, send_program_state_to_cloud(connection_mode), "send_program_state_to_cloud");
}

}  // namespace agent::control
