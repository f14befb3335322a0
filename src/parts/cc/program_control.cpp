/*
 * Carries out start, stop and remove advisories from the cloud, one program each, as container
 * operations. Each handler reads the program id from the message data and connects to the local
 * container engine anew. It then calls the matching DockerManager operation with the shared
 * log-refresh flag. Every failure is logged and ends the handler without a retry.
 */
#include "parts/cc/program_control.hpp"

#include "parts/cc/program_messages.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/logger.hpp"

namespace parts::cc {
namespace {

// The log target shared by the three handlers.
constexpr std::string_view TARGET = "rovanti::parts::cc::program_control";

using deploy::ContainerLifecycleOutcome;

}  // namespace

boost::asio::awaitable<void> handle_start_program_message(boost::json::value data,
                                                          SharedRefreshProgramLogs refresh_program_logs) {
  // A message without a readable program id is logged and dropped before any engine connection is
  // made.
  const auto program_id = read_program_id(data);
  if (!program_id) {
    log::error(TARGET, "Got an advisory to start a program but could not deserialize the request.");
    co_return;
  }
  const std::string& id = *program_id;
  log::info(TARGET, "Attempting to start program '{}'.", id);
  // A fresh engine client is made for each message; if it cannot be made, no container call
  // happens.
  auto docker = deploy::DockerManager::connect_local();
  if (!docker) {
    log::error(TARGET, "Could not create Docker client to start program '{}': {}", id, docker.error());
    co_return;
  }
  // The call either fails, and is logged with its failure text, or returns a lifecycle outcome
  // that the switch below turns into a log line.
  const auto outcome = co_await docker->start_container(id, refresh_program_logs);
  if (!outcome) {
    log::error(TARGET, "Failed to start program '{}': {}", id, outcome.error());
    co_return;
  }
  // Started and AlreadyRunning both log at info level; NotFound and any other outcome log an
  // error.
  switch (*outcome) {
    case ContainerLifecycleOutcome::Started: log::info(TARGET, "Started program '{}'.", id); break;
    case ContainerLifecycleOutcome::AlreadyRunning: log::info(TARGET, "Program '{}' is already running.", id); break;
    case ContainerLifecycleOutcome::NotFound:
      log::error(TARGET, "Cannot start program '{}': container not found.", id);
      break;
    default: log::error(TARGET, "Unexpected start outcome for program '{}': {:?}", id, *outcome); break;
  }
}

boost::asio::awaitable<void> handle_stop_program_message(boost::json::value data,
                                                         SharedRefreshProgramLogs refresh_program_logs) {
  const auto program_id = read_program_id(data);
  if (!program_id) {
    log::error(TARGET, "Got an advisory to stop a program but could not deserialize the request.");
    co_return;
  }
  const std::string& id = *program_id;
  log::info(TARGET, "Attempting to stop program '{}'.", id);
  auto docker = deploy::DockerManager::connect_local();
  if (!docker) {
    log::error(TARGET, "Could not create Docker client to stop program '{}': {}", id, docker.error());
    co_return;
  }
  // Follows the start path, with Stopped and AlreadyStopped as the info-level outcomes.
  const auto outcome = co_await docker->stop_container(id, refresh_program_logs);
  if (!outcome) {
    log::error(TARGET, "Failed to stop program '{}': {}", id, outcome.error());
    co_return;
  }
  switch (*outcome) {
    case ContainerLifecycleOutcome::Stopped: log::info(TARGET, "Stopped program '{}'.", id); break;
    case ContainerLifecycleOutcome::AlreadyStopped: log::info(TARGET, "Program '{}' is already stopped.", id); break;
    case ContainerLifecycleOutcome::NotFound:
      log::error(TARGET, "Cannot stop program '{}': container not found.", id);
      break;
    default: log::error(TARGET, "Unexpected stop outcome for program '{}': {:?}", id, *outcome); break;
  }
}

boost::asio::awaitable<void> handle_remove_program_message(boost::json::value data,
                                                           SharedRefreshProgramLogs refresh_program_logs) {
  const auto program_id = read_program_id(data);
  if (!program_id) {
    log::error(TARGET, "Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  // Unlike start and stop, this handler logs no 'Attempting' line and does not inspect the
  // outcome.
  auto docker = deploy::DockerManager::connect_local();
  if (!docker) {
    log::error(TARGET, "Could not create Docker client to remove program '{}': {}", *program_id, docker.error());
    co_return;
  }
  // The container manager logs each step of the removal itself.
  co_await docker->remove_container(*program_id, refresh_program_logs);
}

}  // namespace parts::cc
