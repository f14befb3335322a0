#include "app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "control/command_control.hpp"
#include "core/shared_flags.hpp"
#include "core/constants.hpp"
#include "engine/docker_manager.hpp"
#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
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
  // Side by side within this task; the pre-warm's outcome is of no interest.
  co_await (docker->prewarm_local_docker_cache() && command_control.initialize(connection_mode, refresh_program_logs));

  agent::log::info("Agent version {}", agent::AGENT_VERSION);

  agent::spawn_detached(co_await asio::this_coro::executor, agent::tunnel::run_tunnel(connection_mode),
                              "run_tunnel");
}

}  // namespace

void start_main_runtime() {
  // One runtime thread: the agent's many short timers (the 5 ms log and inbound loops among
  // them) cost several times as much CPU when their wake-ups cross threads, and its blocking
  // work (child processes, name lookups) runs on small pools of its own.
  const unsigned workers = 1;
  std::unique_ptr<asio::io_context> runtime;
  std::vector<std::thread> threads;
  try {
    runtime = std::make_unique<asio::io_context>(static_cast<int>(workers));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Could not create the async runtime: %s\n", e.what());
    std::_Exit(1);
  }
  auto work = asio::make_work_guard(*runtime);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime->run(); });

  asio::co_spawn(*runtime, async_main(), asio::use_future).get();

  // Nothing ever stops the agent from inside; the detached tasks run on the worker threads.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace startup
