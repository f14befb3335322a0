#pragma once
// The wrapper of one local container engine client: lists and finds containers by name,
// starts, stops and removes them, and pulls images. Each user makes its own; it keeps no
// state between calls. Every request to the engine times out after 120 seconds.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "positions/log_positions.hpp"
#include "core/shared_flags.hpp"
#include "engine/engine_errors.hpp"
#include "engine/docker_records.hpp"
#include "engine/registry_credentials.hpp"
#include "engine/engine_client.hpp"
#include "core/result.hpp"

namespace agent::engine {

// Time between clearing RefreshProgramLogs and removing a container.
inline constexpr std::chrono::seconds REMOVAL_PAUSE{8};

// Sends one request to the engine and returns its whole answer; a Error when no answer came.
using EngineTransport = std::function<boost::asio::awaitable<Result<net::HttpResponse>>(EngineRequest)>;

// What a start and a stop of a container differ in (defined with them).
struct LifecycleAction;

class DockerManager {
 public:
  // A client of the engine at DOCKER_HOST, else /var/run/docker.sock. Sends nothing yet.
  static Result<DockerManager> connect_local();

  // `log_positions_dir` is where start_container records the program's log position;
  // `removal_pause` the time between clearing RefreshProgramLogs and removing a container.
  explicit DockerManager(EngineTransport docker,
                         std::filesystem::path log_positions_dir = std::filesystem::path(positions::LOG_POSITIONS_DIR),
                         std::chrono::steady_clock::duration removal_pause = REMOVAL_PAUSE);

  boost::asio::awaitable<Result<ContainerMap>> list_containers();
  // The running containers in the engine's order, with their labels.
  boost::asio::awaitable<Result<std::vector<ContainerSummary>>> list_running_containers();
  // The engine's list entry with the name "/" + name, or none.
  boost::asio::awaitable<Result<std::optional<ContainerSummary>>> find_container_by_name(std::string name);
  // Started, AlreadyRunning or NotFound. A start by the engine moves the program's log
  // position to the current time.
  boost::asio::awaitable<Result<ContainerLifecycleOutcome>> start_container(std::string name,
                                                                                 SharedRefreshProgramLogs refresh);
  // Stopped, AlreadyStopped or NotFound.
  boost::asio::awaitable<Result<ContainerLifecycleOutcome>> stop_container(std::string name,
                                                                                SharedRefreshProgramLogs refresh);
  // Success also when there is no such container; an existing one is removed after the
  // removal pause, even when it runs.
  boost::asio::awaitable<Result<Ok>> remove_container(std::string name, SharedRefreshProgramLogs refresh);

  // Creates a container called `name` from the JSON container configuration; its id.
  boost::asio::awaitable<Result<std::string>> create_container(std::string name, std::string configuration);
  // Starts the container by its name, with no options and no other step.
  boost::asio::awaitable<Result<Ok>> start_created_container(std::string name);

  // Pulls registry_host + image_name with the user name and password for that registry.
  boost::asio::awaitable<Result<Ok>> pull_image(std::string image_name, std::string registry_host,
                                                      std::string username, std::string password);
  // With credentials through the hand-written authenticated pull, else through this client.
  boost::asio::awaitable<Result<Ok>> pull_image_reference(std::string reference,
                                                                std::optional<RegistryCredentials> credentials);
  boost::asio::awaitable<Result<Ok>> pull_image_reference_with_engine_client(std::string reference);
  // Pulls nothing: completes at once with success.
  boost::asio::awaitable<Result<Ok>> prewarm_local_docker_cache();

 private:
  boost::asio::awaitable<Result<net::HttpResponse>> send(EngineRequest request);
  boost::asio::awaitable<Result<std::vector<ContainerSummary>>> containers(std::string target);
  boost::asio::awaitable<Result<Ok>> container_request(boost::beast::http::verb method, std::string target);
  boost::asio::awaitable<Result<Ok>> create_image(const std::string& reference,
                                                        const std::optional<RegistryCredentials>& credentials);
  // Pulls `reference` and logs the outcome under `shown`.
  boost::asio::awaitable<Result<Ok>> logged_pull(std::string shown, std::string reference,
                                                       std::optional<RegistryCredentials> credentials);
  boost::asio::awaitable<void> record_start_position(const std::string& name) const;
  // A start or a stop by name, told apart by `action`.
  boost::asio::awaitable<Result<ContainerLifecycleOutcome>> change_container(const LifecycleAction& action,
                                                                             std::string name,
                                                                             SharedRefreshProgramLogs refresh);

  EngineTransport docker_;
  std::filesystem::path log_positions_dir_;
  std::chrono::steady_clock::duration removal_pause_;
};

}  // namespace agent::engine
