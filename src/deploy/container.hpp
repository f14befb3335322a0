#pragma once
// The last stage of every deployment: the new container, named after the program id, created
// with the app labels and host settings, started, marked in the program's log channel, and the
// build reported completed.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/shared_flags.hpp"
#include "deploy/log_channels.hpp"
#include "deploy/manifest.hpp"
#include "engine/docker_manager.hpp"

namespace agent::deploy {

using ContainerLabels = std::map<std::string, std::string>;
using Command = std::vector<std::string>;

// Time between the start and the clearing of RefreshProgramLogs.
inline constexpr auto SETTLE_AFTER_START = std::chrono::seconds(3);

// Host network, privileged, restart always; Binds only when given.
boost::json::object build_host_config(const std::optional<std::vector<std::string>>& binds);
// plv.app.isVisible, plv.app.appUrl, plv.app.appIcon ("none" when absent) and plv.app.appName.
ContainerLabels build_container_labels(const DeploymentManifest& manifest);
// "NAME=VALUE" per variable, in the manifest's order.
std::vector<std::string> environment_entries(const EnvironmentVariables& variables);
// The engine's container configuration: Env (when any), Cmd (when given), Image, Labels, HostConfig.
std::string container_create_body(const std::vector<std::string>& environment, const std::optional<Command>& command,
                                  const std::string& image, const ContainerLabels& labels,
                                  const boost::json::object& host_config);

// Creates and starts the container; a failure of either is logged here and nothing follows.
boost::asio::awaitable<Status> create_and_start_container(engine::DockerManager& docker,
                                                          const DeploymentManifest& manifest, std::string image,
                                                          std::optional<Command> command,
                                                          boost::json::object host_config, ContainerLabels labels,
                                                          ProgramLogChannels channels,
                                                          SharedRefreshProgramLogs refresh_program_logs);

}  // namespace agent::deploy
