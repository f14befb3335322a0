/*
 * Handles the cloud's start, stop and remove commands for one program's container. Each handler
 * reads the program id from the command's data, opens a local Docker client and runs the matching
 * container operation. Start and stop share one routine driven by a LifecycleCommand entry, which
 * supplies the verb, the outcome words and the DockerManager member to call. Remove goes straight
 * to the manager, which logs its own steps. Nothing is returned: every failure ends as a log line.
 */
#include "control/program_control.hpp"

#include "control/program_messages.hpp"
#include "engine/docker_manager.hpp"
#include "core/logger.hpp"

namespace agent::control {
namespace {


using engine::ContainerLifecycleOutcome;
using engine::DockerManager;

// What tells the start and the stop command apart; their lines differ only in these words.
struct LifecycleCommand {
  // Fills the "{}" of the shared log lines; for example, "stop" gives "Attempting to stop program
  // 'x'."
  std::string_view verb;
  // The outcome that means the command did its work; `already` is the outcome that means there was
  // nothing to do.
  ContainerLifecycleOutcome done;
  std::string_view done_line;
  ContainerLifecycleOutcome already;
  std::string_view already_line;
  // Member pointer called on the connected manager; both members take the id and the log-refresh
  // flag and return the outcome.
  boost::asio::awaitable<Result<ContainerLifecycleOutcome>> (DockerManager::*operation)(
      std::string, SharedRefreshProgramLogs);
};

// done_line and already_line are format strings with one "{}" for the id; they are not
// compile-time checked formats, so they go through fmt::runtime below.
constexpr LifecycleCommand START{"start", ContainerLifecycleOutcome::Started, "Started program '{}'.",
                                 ContainerLifecycleOutcome::AlreadyRunning, "Program '{}' is already running.",
                                 &DockerManager::start_container};
constexpr LifecycleCommand STOP{"stop", ContainerLifecycleOutcome::Stopped, "Stopped program '{}'.",
                                ContainerLifecycleOutcome::AlreadyStopped, "Program '{}' is already stopped.",
                                &DockerManager::stop_container};

boost::asio::awaitable<void> run_lifecycle_command(const LifecycleCommand& command, const Result<boost::json::value>& data,
                                                   SharedRefreshProgramLogs refresh_program_logs) {
  const auto program_id = read_program_id(data);
  // An error in the command's data itself also lands here, since read_program_id passes it on.
  if (!program_id) {
    log::error("Got an advisory to {} a program but could not deserialize the request.", command.verb);
    co_return;
  }
  const std::string& id = *program_id;
  log::info("Attempting to {} program '{}'.", command.verb, id);
  // A fresh client is opened for each command; nothing is kept between commands.
  auto docker = DockerManager::connect_local();
  if (!docker) {
    log::error("Could not create Docker client to {} program '{}': {}", command.verb, id, docker.error());
    co_return;
  }
  // refresh_program_logs is moved into the call, so it is not used again after this line.
  const auto outcome = co_await ((*docker).*command.operation)(id, std::move(refresh_program_logs));
  if (!outcome) {
    log::error("Failed to {} program '{}': {}", command.verb, id, outcome.error());
  } else if (*outcome == command.done) {
    log::info(fmt::runtime(command.done_line), id);
  } else if (*outcome == command.already) {
    log::info(fmt::runtime(command.already_line), id);
  } else if (*outcome == ContainerLifecycleOutcome::NotFound) {
    log::error("Cannot {} program '{}': container not found.", command.verb, id);
  } else {
    log::error("Unexpected {} outcome for program '{}': {:?}", command.verb, id, *outcome);
  }
}

}  // namespace

// The wrapper takes data by value and passes a reference; the wrapper's coroutine frame keeps it
// alive while run_lifecycle_command is awaited.
boost::asio::awaitable<void> handle_start_program_message(Result<boost::json::value> data,
                                                          SharedRefreshProgramLogs refresh_program_logs) {
  co_await run_lifecycle_command(START, data, std::move(refresh_program_logs));
}

boost::asio::awaitable<void> handle_stop_program_message(Result<boost::json::value> data,
                                                         SharedRefreshProgramLogs refresh_program_logs) {
  co_await run_lifecycle_command(STOP, data, std::move(refresh_program_logs));
}

// Unlike start and stop, this logs no "Attempting" line and no outcome, and the result of
// remove_container is dropped.
boost::asio::awaitable<void> handle_remove_program_message(Result<boost::json::value> data,
                                                           SharedRefreshProgramLogs refresh_program_logs) {
  const auto program_id = read_program_id(data);
  if (!program_id) {
    log::error("Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  auto docker = DockerManager::connect_local();
  if (!docker) {
    log::error("Could not create Docker client to remove program '{}': {}", *program_id, docker.error());
    co_return;
  }
  // The container manager logs each step of the removal itself.
  co_await docker->remove_container(*program_id, std::move(refresh_program_logs));
}

}  // namespace agent::control
