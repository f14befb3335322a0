/*
 * Turns a deployment advisory into a deployment. The command's data is read as a manifest, a local
 * Docker connection is opened, and a deployment service runs the manifest to its end.
 */
#include "control/deployment_advise.hpp"

#include "core/logger.hpp"
#include "deploy/manifest.hpp"
#include "deploy/service.hpp"
#include "engine/docker_manager.hpp"

namespace agent::control {

boost::asio::awaitable<void> handle_deployment_advise_message(Result<boost::json::value> data,
                                                              deploy::ProgramLogChannels channels,
                                                              SharedRefreshProgramLogs refresh_program_logs) {
  // An error already present in the data and a manifest that fails to deserialize share one log
  // line.
  auto manifest = data ? deploy::DeploymentManifest::deserialize(*data) : Result<deploy::DeploymentManifest>(data.error());
  if (!manifest) {
    log::error("Got an advisory to start deployment but could not deserialize the request.");
    co_return;
  }
  log::info("Parsing manifest as part of advisory to start deployment.");
  auto docker = engine::DockerManager::connect_local();
  if (!docker) {
    log::error("Could not create Docker client to deploy program '{}': {}", manifest->program.id, docker.error());
    co_return;
  }
  deploy::DeploymentService service(std::move(*docker));
  // Awaited, so the caller stays here until the deployment has ended.
  co_await service.deploy(std::move(*manifest), std::move(channels), std::move(refresh_program_logs));
}

}  // namespace agent::control
