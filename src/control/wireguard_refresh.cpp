#include "control/wireguard_refresh.hpp"

#include <atomic>
#include <ctime>

#include "cloud/agent_api.hpp"
#include "cloud/get_local_state.hpp"
#include "control/wireguard_interface.hpp"
#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "sync/async_mutex.hpp"

namespace agent::control {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view LOCAL_STATE_PATH = "/agent/authenticated/local-state";
constexpr std::string_view WIREGUARD_CONFIG_PATH = "/agent/authenticated/quell-moor/config";

// Held for the whole of a refresh.
sync::AsyncMutex& refresh_turn() {
  static sync::AsyncMutex turn;
  return turn;
}

// Whether a refresh waits for its turn. One that has not started yet will fetch the newest
// configuration anyway, so a further request joins it instead of queueing a repeat: each
// repeat would take the link down again just after it came up.
std::atomic<bool> refresh_waiting{false};

bool in_daily_refresh_pause_now() {
  // Re-reads the device's time zone, which may have changed since the last refresh.
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  return localtime_r(&now, &local) != nullptr && in_daily_refresh_pause(local);
}

}  // namespace

asio::awaitable<void> api_req_push_local_state_to_cloud(const cloud::LocalState& state) {
  const auto reply = co_await cloud::send_authenticated(http::verb::post, LOCAL_STATE_PATH, config::AgentConfig::load(),
                                                        cloud::encode_local_state(state));
  const std::string coded = coded_message(ErrorCode::LocalStateNotificationFailed);
  if (!reply) {
    log::error("{}. Error: {}", coded, reply.error());
  } else if (reply->status != 200) {
    log::error("{} Status code of {}.", coded, reply->status);
  } else {
    log::info("Informed cloud of local system state.");
  }
}

asio::awaitable<std::optional<WireguardConfigResponse>> api_req_get_wireguard_config() {
  const auto reply =
      co_await cloud::send_authenticated(http::verb::get, WIREGUARD_CONFIG_PATH, config::AgentConfig::load(), std::nullopt);
  const std::string coded = coded_message(ErrorCode::WireguardConfigRequestFailed);
  if (!reply) {
    log::error("{}. Error: {}", coded, reply.error());
    co_return std::nullopt;
  }
  if (reply->status != 200) {
    log::error("{}. Status code of {}.", coded, reply->status);
    co_return std::nullopt;
  }
  // The body holds the link's private key: only the reason is logged.
  auto response = decode_wireguard_config_response(reply->body);
  if (!response) {
    log::error("{} {}", coded_message(ErrorCode::InvalidJsonResponse), response.error());
    co_return std::nullopt;
  }
  co_return std::move(*response);
}

asio::awaitable<void> get_latest_wireguard_config() {
  if (refresh_waiting.exchange(true)) {
    log::debug("A Wireguard config refresh is already waiting for its turn; this request joins it.");
    co_return;
  }
  sync::AsyncMutex::Guard turn;
  try {
    turn = co_await refresh_turn().lock();
  } catch (...) {
    refresh_waiting = false;  // cancelled while waiting
    throw;
  }
  refresh_waiting = false;
  if (in_daily_refresh_pause_now()) co_return;
  log::info("Initiating request to get latest Wireguard config.");
  const cloud::AgentApi agent_api(config::AgentConfig::load());

  const auto state = co_await cloud::get_local_state();
  if (!state) {
    log::error("Could not collect the local route table, so the Wireguard config was not refreshed: {}", state.error());
    co_return;
  }
  co_await api_req_push_local_state_to_cloud(*state);

  const auto response = co_await api_req_get_wireguard_config();
  if (!response) co_return;
  if (!co_await update_wireguard_config(*response)) co_return;
  // A refusal is logged by the call; no reply at all is not.
  (void)co_await agent_api.notify_relay_changes_completed();
}

void handle_request_to_get_latest_wireguard_config(const asio::any_io_executor& executor) {
  log::info("Responding to request to get latest Wireguard config.");
  spawn_detached(executor, get_latest_wireguard_config(), "get_latest_wireguard_config");
}

}  // namespace agent::control
