#include "control/online_state.hpp"

#include <boost/asio/this_coro.hpp>

#include "cloud/agent_api.hpp"
#include "config/agent_config.hpp"
#include "control/command_link_codec.hpp"
#include "control/wireguard_refresh.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "sync/timers.hpp"

namespace agent::control {

namespace asio = boost::asio;

asio::awaitable<Result<CommandChannelCredentials>> authenticate_to_cloud() {
  const cloud::AgentApi agent_api(config::AgentConfig::load());
  auto reply = co_await agent_api.authorize();
  if (!reply) co_return std::move(reply).error();
  co_return CommandChannelCredentials{std::move(reply->command_and_control_channel.channel),
                                      std::move(reply->command_and_control_channel.token)};
}

asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode) {
  // An authentication may take up to its time-out; the missed ticks then follow back to back.
  const auto executor = co_await asio::this_coro::executor;
  sync::PeriodicTimer timer(executor, std::chrono::seconds(C2C_RECONNECT_TIME));
  for (;;) {
    co_await timer.tick();

    const Mode now = (co_await authenticate_to_cloud()).ok() ? Mode::online : Mode::autonomous;
    // This task alone writes the mode, so it cannot change between the read and the write; the
    // line comes before the write, ahead of anything the change sets off.
    const Mode before = co_await connection_mode->load();
    if (before == now) continue;
    log::info("{}", now == Mode::online ? "Transitioning from autonomous mode to online mode."
                                  : "Transitioning from online mode to autonomous mode.");
    co_await connection_mode->store(now);
    if (now == Mode::online) spawn_detached(executor, get_latest_wireguard_config(), "get_latest_wireguard_config");
  }
}

}  // namespace agent::control
