/*
 * Implements DockerManager's container operations on top of one transport function. Every request
 * passes through send, which turns a missing answer or a non-success status into an error;
 * containers and container_request then decode or discard the body. Start and stop share one
 * sequence in change_container, driven by a LifecycleAction table entry, while removal has its own
 * path with a pause. The shared RefreshProgramLogs flag is cleared before any start, stop or
 * removal request, and after a start the program's log position is set to the current time.
 */
#include "engine/docker_manager.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "engine/engine_paths.hpp"
#include "core/logger.hpp"
#include "positions/positions_async.hpp"
#include "sync/timers.hpp"

namespace agent::engine {
namespace asio = boost::asio;
namespace http = boost::beast::http;

DockerManager::DockerManager(EngineTransport docker, std::filesystem::path log_positions_dir,
                             std::chrono::steady_clock::duration removal_pause)
    : docker_(std::move(docker)), log_positions_dir_(std::move(log_positions_dir)), removal_pause_(removal_pause) {}

// A transport failure becomes engine_unreachable with the transport's message. An answer outside
// 200–299 other than 304 becomes engine_reply_error, built from its status and body, so callers
// only ever see successful answers: 409 fails, 304 passes.
asio::awaitable<Result<net::HttpResponse>> DockerManager::send(EngineRequest request) {
  auto response = co_await docker_(std::move(request));
  if (!response) co_return engine_unreachable(response.error().message);
  // 304 is the engine's "already started" or "already stopped": the container is as asked.
  const bool success = (response->status >= 200 && response->status <= 299) || response->status == 304;
  if (!success) co_return engine_reply_error(response->status, response->body);
  co_return std::move(*response);
}

asio::awaitable<Result<std::vector<ContainerSummary>>> DockerManager::containers(std::string target) {
  // Arguments of co_await are named: g++ 12 may destroy temporaries there twice.
  EngineRequest request{http::verb::get, std::move(target), {}, std::nullopt};
  auto response = co_await send(std::move(request));
  if (!response) co_return std::move(response).error();
  co_return decode_container_list(response->body);
}

// On success the body is ignored; only the status decides the result.
asio::awaitable<Result<Ok>> DockerManager::container_request(http::verb method, std::string target) {
  // POSTs carry an empty body; the engine reads no options from it.
  std::optional<std::string> body;
  // Only a POST gets an empty body; the DELETE from remove_container is sent with no body at all.
  if (method == http::verb::post) body.emplace();
  EngineRequest request{method, std::move(target), {}, std::move(body)};
  auto response = co_await send(std::move(request));
  if (!response) co_return std::move(response).error();
  co_return Ok{};
}

asio::awaitable<Result<ContainerMap>> DockerManager::list_containers() {
  std::string target = container_list_target();
  auto entries = co_await containers(std::move(target));
  if (!entries) co_return std::move(entries).error();
  co_return program_statuses(*entries);
}

asio::awaitable<Result<std::vector<ContainerSummary>>> DockerManager::list_running_containers() {
  std::string target = running_container_list_target();
  co_return co_await containers(std::move(target));
}

// Fetches the full container list on every call and searches it. A failed listing is passed on
// unchanged, and an empty optional means no entry matched.
asio::awaitable<Result<std::optional<ContainerSummary>>> DockerManager::find_container_by_name(std::string name) {
  std::string target = container_list_target();
  auto entries = co_await containers(std::move(target));
  if (!entries) co_return std::move(entries).error();
  co_return find_by_name(*entries, name);
}

// The configuration is sent as the JSON body unchanged. The new id is decoded from the answer
// body, and a decoding failure becomes the result.
asio::awaitable<Result<std::string>> DockerManager::create_container(std::string name, std::string configuration) {
  EngineRequest request{http::verb::post, container_create_target(name), {{"Content-Type", "application/json"}},
                        std::move(configuration)};
  auto response = co_await send(std::move(request));
  if (!response) co_return std::move(response).error();
  co_return decode_created_container_id(response->body);
}

asio::awaitable<Result<Ok>> DockerManager::start_created_container(std::string name) {
  std::string target = container_action_target(name, "start");
  co_return co_await container_request(http::verb::post, std::move(target));
}

// The position is the wall-clock time in microseconds since the Unix epoch, written as a decimal
// string: 1.5 s past the epoch is stored as "1500000". The change goes through
// change_log_positions keyed by the container name, and nothing here reports whether it worked.
asio::awaitable<void> DockerManager::record_start_position(const std::string& name) const {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::function<void(positions::LogPositions&)> start_here = [name, now](positions::LogPositions& positions) {
    positions.set_position(name, positions::LogPositionData{fmt::format("{}", now.count())});
  };
  co_await positions::change_log_positions(name, log_positions_dir_, std::move(start_here));
}

// The steps are the same (see change_container).
struct LifecycleAction {
  std::string_view verb;          // the engine's action: "start", "stop"
  std::string_view doing;         // "starting", "stopping"
  std::string_view done;          // "started", "stopped"
  std::string_view already;       // the state the container is already in: "running", "stopped"
  // Decides from the engine's state string whether the action would change nothing. A missing
  // state is tested as the empty string, which neither table entry treats as already done.
  bool (*is_already)(std::string_view state);
  ContainerLifecycleOutcome already_outcome;
  ContainerLifecycleOutcome done_outcome;
};

namespace {

// Only the state "running" counts as already started, so a container in any other state is sent a
// start request.
constexpr LifecycleAction START{"start", "starting", "started", "running",
                                [](std::string_view state) { return state == "running"; },
                                ContainerLifecycleOutcome::AlreadyRunning, ContainerLifecycleOutcome::Started};
// created, exited and dead count as stopped; any other state, running among them, leads to a stop
// request.
constexpr LifecycleAction STOP{"stop", "stopping", "stopped", "stopped",
                               [](std::string_view state) { return state == "created" || state == "exited" || state == "dead"; },
                               ContainerLifecycleOutcome::AlreadyStopped, ContainerLifecycleOutcome::Stopped};

}  // namespace

// The steps run in this order: look up the name, then return NotFound or the already-outcome
// without touching the flag. Otherwise clear the refresh flag, post the action, and on a start
// record the log position. The flag is cleared before the request and stays cleared if the request
// fails.
asio::awaitable<Result<ContainerLifecycleOutcome>> DockerManager::change_container(const LifecycleAction& action,
                                                                                   std::string name,
                                                                                   SharedRefreshProgramLogs refresh) {
  auto found = co_await find_container_by_name(name);
  if (!found) co_return std::move(found).error();
  if (!*found) {
    log::info("No container with name {} found.", name);
    co_return ContainerLifecycleOutcome::NotFound;
  }
  if (action.is_already((*found)->state.value_or(""))) {
    log::info("Container with name {} is already {}.", name, action.already);
    co_return action.already_outcome;
  }
  co_await refresh->store(false);
  log::info("Container with name {} exists, {}.", name, action.doing);
  std::string target = container_action_target(name, action.verb);
  auto changed = co_await container_request(http::verb::post, std::move(target));
  if (!changed) {
    log::error("Failed to {} container {}: {}", action.verb, name, changed.error());
    co_return std::move(changed).error();
  }
  // Only the START entry has Started as its done outcome, so only a start records a position. It
  // is recorded after the engine accepted, a 304 answer included.
  if (action.done_outcome == ContainerLifecycleOutcome::Started) co_await record_start_position(name);
  log::info("Successfully {} container {}.", action.done, name);
  co_return action.done_outcome;
}

asio::awaitable<Result<ContainerLifecycleOutcome>> DockerManager::start_container(std::string name,
                                                                                  SharedRefreshProgramLogs refresh) {
  co_return co_await change_container(START, std::move(name), std::move(refresh));
}

asio::awaitable<Result<ContainerLifecycleOutcome>> DockerManager::stop_container(std::string name,
                                                                                 SharedRefreshProgramLogs refresh) {
  co_return co_await change_container(STOP, std::move(name), std::move(refresh));
}

// A missing container counts as success and leaves the refresh flag untouched. An existing one is
// removed whatever its state: the flag is cleared, the task sleeps for removal_pause_, and only
// then is the DELETE sent. A failure after that point leaves the flag cleared.
asio::awaitable<Result<Ok>> DockerManager::remove_container(std::string name,
                                                                  SharedRefreshProgramLogs refresh) {
  log::info("Attempting to remove container {}.", name);
  auto found = co_await find_container_by_name(name);
  if (!found) co_return std::move(found).error();
  if (!*found) {
    log::info("No container with name {} found.", name);
    co_return Ok{};
  }
  log::info("Container with name {} exists, starting removal.", name);
  co_await refresh->store(false);
  log::info("Mandatory sleep of 8 seconds");
  co_await sync::sleep_for(removal_pause_);
  std::string target = container_remove_target(name);
  auto removed = co_await container_request(http::verb::delete_, std::move(target));
  if (!removed) {
    log::error("Failed to remove container {}: {}", name, removed.error());
    co_return std::move(removed).error();
  }
  log::info("Successfully removed container {}.", name);
  co_return Ok{};
}

}  // namespace agent::engine
