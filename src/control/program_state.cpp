/*
 * Sends the state of the device's program containers to the cloud. The container list comes from
 * the local Docker, the program list comes from the cloud API, and their overview is posted to the
 * report path. A periodic task repeats this every tick while the connection mode is online and
 * skips ticks in autonomous mode.
 */
#include "control/program_state.hpp"

#include <boost/asio/this_coro.hpp>

#include "cloud/agent_api.hpp"
#include "control/program_overview.hpp"
#include "engine/docker_manager.hpp"
#include "core/errors.hpp"
#include "core/logger.hpp"
#include "sync/timers.hpp"

namespace agent::control {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view REPORT_STATUS_PATH = "/agent/authenticated/programs/report-status";
constexpr auto REPORT_PERIOD = std::chrono::seconds(5);

}  // namespace

asio::awaitable<Status> handle_request_program_overview_message() {
  auto docker = engine::DockerManager::connect_local();
  if (!docker) co_return Error{docker.error()};
  // Docker is queried before the cloud, so a local failure costs no request; neither of these two
  // failures is logged here.
  const auto containers = co_await docker->list_containers();
  if (!containers) co_return containers.error();

  const cloud::AgentApi agent_api(config::AgentConfig::load());
  const auto programs = co_await agent_api.get_device_programs();
  if (!programs) {
    log::error("Could not get remote state, so didn't check local program state.");
    co_return programs.error();
  }

  std::string body = encode_program_overview_response(program_overviews(*programs, *containers));
  // The configuration is loaded again for the post, separately from the copy given to the
  // AgentApi.
  const auto reply = co_await cloud::send_authenticated(http::verb::post, REPORT_STATUS_PATH, config::AgentConfig::load(),
                                                      std::move(body));
  if (!reply) co_return Error{reply.error()};
  // Any status other than 200, even another 2xx, counts as a failure.
  if (reply->status != 200) {
    log::error("{} - {}. {}", error_code(ErrorCode::LocalStateNotificationFailed),
               error_text(ErrorCode::LocalStateNotificationFailed), reply->body);
    co_return Error{"Could not send local program state to API"};
  }
  co_return Ok{};
}

asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode connection_mode) {
  sync::PeriodicTimer timer(co_await asio::this_coro::executor, REPORT_PERIOD);
  for (;;) {
    co_await timer.tick();
    if (co_await connection_mode->is_autonomous()) continue;
    // The result is dropped: a failed report simply waits for the next tick.
    co_await handle_request_program_overview_message();
  }
}

}  // namespace agent::control
