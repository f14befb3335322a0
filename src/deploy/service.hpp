#pragma once
// One deployment from the manifest of a "deploy:advise" command to a running container, with
// its progress in the cloud's build log: a user-defined program (a bundle plus an image from
// the cloud's registry) or an external container image.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cloud/device_programs.hpp"
#include "core/shared_flags.hpp"
#include "deploy/bundle.hpp"
#include "deploy/container.hpp"
#include "deploy/log_channels.hpp"
#include "deploy/manifest.hpp"
#include "engine/docker_manager.hpp"

namespace agent::deploy {

// SCHED_RR at priority 99 for the program's ./init.py, with unbuffered output.
inline const Command HARD_REALTIME_COMMAND{"chrt", "-r", "99", "python", "-u", "./init.py"};

// The last listed program with this id decides; false when none is listed.
bool is_hard_realtime(const std::vector<cloud::DeviceProgram>& programs, std::string_view program_id);
// "{programs dir}/{id}:/usr/src/app:rw".
std::string program_bind(const std::filesystem::path& programs_dir, std::string_view program_id);

class DeploymentService {
 public:
  explicit DeploymentService(engine::DockerManager docker, BundleOptions bundles = {})
      : docker_(std::move(docker)), bundles_(std::move(bundles)) {}

  // Every outcome is a log line, a build log line or a container; nothing is returned.
  boost::asio::awaitable<void> deploy(DeploymentManifest manifest, ProgramLogChannels channels,
                                      SharedRefreshProgramLogs refresh_program_logs);

 private:
  boost::asio::awaitable<void> deploy_user_defined_program(const DeploymentManifest& manifest, bool hard_realtime,
                                                           ProgramLogChannels channels,
                                                           SharedRefreshProgramLogs refresh_program_logs);
  // From the pull's outcome on, with the bundle unpacked in `staged`, which it may put in place;
  // `image` is the image's reference in the registry.
  boost::asio::awaitable<void> start_staged_program(const DeploymentManifest& manifest, bool hard_realtime,
                                                    StagedBundle& staged, bool pulled, std::string image,
                                                    ProgramLogChannels channels,
                                                    SharedRefreshProgramLogs refresh_program_logs);
  boost::asio::awaitable<void> deploy_external_container_image(const DeploymentManifest& manifest,
                                                               ProgramLogChannels channels,
                                                               SharedRefreshProgramLogs refresh_program_logs);

  engine::DockerManager docker_;
  BundleOptions bundles_;
};

}  // namespace agent::deploy
