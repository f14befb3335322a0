#include "parts/cc/online_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/command_link_codec.hpp"
#include "parts/logger.hpp"

namespace parts::cc {

namespace asio = boost::asio;

asio::awaitable<std::optional<CommandChannelCredentials>> authenticate_to_cloud() {
  const api::AgentApi agent_api(AgentConfig::load());
  auto reply = co_await agent_api.authorize();
  if (!reply) co_return std::nullopt;
  co_return CommandChannelCredentials{std::move(reply->command_and_control_channel.channel),
                                      std::move(reply->command_and_control_channel.token)};
}

asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode) {
  const auto period = std::chrono::seconds(C2C_RECONNECT_TIME);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks keep their schedule: after a slow cycle the missed ones follow back to back.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    next_tick += period;

    if (co_await authenticate_to_cloud()) {
      if (co_await connection_mode->load()) {
        log::info(CC_HANDLER_TARGET, "Transitioning from autonomous mode to online mode.");
      }
      co_await connection_mode->store(false);
    } else {
      auto autonomous = co_await connection_mode->lock();
      if (!*autonomous) log::info(CC_HANDLER_TARGET, "Transitioning from online mode to autonomous mode.");
      *autonomous = true;
    }
  }
}

}  // namespace parts::cc
