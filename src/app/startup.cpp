#include "app/startup.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/agent_config.hpp"
#include "control/command_control.hpp"
#include "core/shared_flags.hpp"
#include "core/constants.hpp"
#include "deploy/bundle.hpp"
#include "engine/docker_manager.hpp"
#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "portal/asset_store.hpp"
#include "portal/web_server.hpp"
#include "sync/blocking.hpp"
#include "tunnel/tunnel_task.hpp"

namespace startup {
namespace asio = boost::asio;
namespace {


asio::awaitable<void> async_main() {
  using namespace asio::experimental::awaitable_operators;
  auto connection_mode = std::make_shared<agent::ConnectionMode>(agent::Mode::autonomous);
  auto refresh_program_logs = std::make_shared<agent::RefreshProgramLogs>(true);

  agent::log::init_from_env();

  auto docker = agent::engine::DockerManager::connect_local();
  if (!docker) agent::fatal_error(fmt::format("Could not create the container engine client: {}", docker.error()));

  // The first reading of the configuration file: a missing or malformed file ends the process here.
  const auto command_control = agent::control::CommandControl::create();
  // Before the command link can bring a deployment, what an interrupted one left goes.
  const auto remove_leftovers = [] {
    agent::deploy::remove_deployment_leftovers();
    return agent::Ok{};
  };
  co_await agent::sync::run_blocking(remove_leftovers);
  // Side by side within this task; the pre-warm's outcome is of no interest.
  co_await (docker->prewarm_local_docker_cache() && command_control.initialize(connection_mode, refresh_program_logs));

  agent::log::info("Agent version {}", agent::AGENT_VERSION);

  // On the blocking pool: the tasks started above already share the runtime's thread.
  const auto prepare_assets = [] {
    if (agent::portal::ensure_assets_dir()) agent::portal::sweep_stale_uploads();
    return agent::Ok{};
  };
  co_await agent::sync::run_blocking(prepare_assets);

  const auto executor = co_await asio::this_coro::executor;
  agent::portal::WebServer web_server{{asio::ip::address_v4::any(), agent::config::AgentConfig::load().get_http_port()},
                                      connection_mode};
  agent::spawn_detached(executor, agent::portal::WebServer::start(std::move(web_server)), "web_server");
  agent::spawn_detached(executor, agent::tunnel::run_tunnel(connection_mode), "run_tunnel");
}

}  // namespace

void start_main_runtime() {
  // One thread runs every task: the I/O objects and their owners' coroutines never run at
  // once, so no stream needs a lock of its own, and an idle tick wakes one thread only.
  // Blocking calls go to the blocking pool (sync/blocking.hpp).
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Could not create the async runtime: %s\n", e.what());
    std::_Exit(1);
  }
  auto work = asio::make_work_guard(*runtime);
  asio::co_spawn(*runtime, async_main(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  // Nothing ever stops the agent from inside: the work guard keeps the runtime running.
  for (;;) runtime->run();
}

}  // namespace startup
