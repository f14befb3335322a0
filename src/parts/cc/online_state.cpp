/*
 * Decides every few seconds whether the agent is online by trying to authenticate to the cloud,
 * and records the answer in the shared connection mode. A successful authorize reply also yields
 * the command channel's name and token.
 */
#include "parts/cc/online_state.hpp"

#include <boost/asio/this_coro.hpp>

#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/command_link_codec.hpp"
#include "parts/logger.hpp"
#include "parts/sync/timers.hpp"

namespace parts::cc {

namespace asio = boost::asio;

asio::awaitable<std::optional<CommandChannelCredentials>> authenticate_to_cloud() {
  // The configuration is read again on every attempt.
  const api::AgentApi agent_api(AgentConfig::load());
  auto reply = co_await agent_api.authorize();
  if (!reply) co_return std::nullopt;
  co_return CommandChannelCredentials{std::move(reply->command_and_control_channel.channel),
                                      std::move(reply->command_and_control_channel.token)};
}

asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode) {
  // An authentication may take up to its time-out; the missed ticks then follow back to back.
  sync::PeriodicTimer timer(co_await asio::this_coro::executor, std::chrono::seconds(C2C_RECONNECT_TIME));
  for (;;) {
    co_await timer.tick();

    if (co_await authenticate_to_cloud()) {
      // The flag is read and then stored under two separate locks. The transition is logged only
      // when the flag was true before.
      if (co_await connection_mode->load()) {
        log::info(CC_HANDLER_TARGET, "Transitioning from autonomous mode to online mode.");
      }
      co_await connection_mode->store(false);
    } else {
      // The guard stays held across the read and the write, so the log line and the new value
      // belong to one state.
      auto autonomous = co_await connection_mode->lock();
      if (!*autonomous) log::info(CC_HANDLER_TARGET, "Transitioning from online mode to autonomous mode.");
      *autonomous = true;
    }
  }
}

}  // namespace parts::cc
