/*
 * Carries a deployment manifest to a started container, reporting each step to the cloud's build
 * log. deploy fetches the device's program list to learn whether the program is hard realtime,
 * stores the device name, refreshes the program log channels and then takes one of two paths. The
 * user-defined path downloads and unpacks the bundle alongside the image pull, removes the old
 * container before putting the new files in place, and starts a container with the program folder
 * bound. The external path resolves registry credentials for the image source, pulls its reference
 * and starts it without binds or command.
 */
#include "deploy/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "cloud/agent_api.hpp"
#include "config/agent_config.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"
#include "deploy/build_log.hpp"
#include "deploy/image_credentials.hpp"

namespace agent::deploy {
namespace {

// Shared by both unpacking failures: the bundle step yielding nothing and the move into place
// failing.
constexpr std::string_view UNBUNDLE_FAILED = "Deployment failed. Could not perform un-bundle step successfully.";

}  // namespace

bool is_hard_realtime(const std::vector<cloud::DeviceProgram>& programs, std::string_view program_id) {
  bool hard_realtime = false;
  // Example: two entries with this id, true then false, give false, since the scan runs to the
  // end.
  for (const cloud::DeviceProgram& program : programs) {
    if (program.id == program_id) hard_realtime = program.hard_realtime;
  }
  return hard_realtime;
}

std::string program_bind(const std::filesystem::path& programs_dir, std::string_view program_id) {
  return fmt::format("{}{}:/usr/src/app:rw", ensure_trailing_slash(programs_dir.string()), program_id);
}

boost::asio::awaitable<void> DeploymentService::deploy(DeploymentManifest manifest, ProgramLogChannels channels,
                                                       SharedRefreshProgramLogs refresh_program_logs) {
  // The configuration is loaded anew for the API client and again below to store the device name.
  const cloud::AgentApi api(config::AgentConfig::load());
  const auto programs = co_await api.get_device_programs();
  // Without the program list the hard realtime flag is unknown, so the deployment stops before any
  // build log line is sent.
  if (!programs) {
    log::error("Could not get device programs.");
    co_return;
  }
  config::AgentConfig::load().set_device_name(manifest.device_name);
  const bool hard_realtime = is_hard_realtime(*programs, manifest.program.id);
  log::info("Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);
  log::info("Fetching new program channels.");
  // A failed refresh is only logged; the deployment still goes on.
  if (auto refreshed = co_await channels.refresh(); !refreshed) {
    log::error("Unable to update managed channels: {}", refreshed.error());
  }
  log::info("Starting to process deployment manifest");
  const std::string received = fmt::format("Received deployment request. Agent version is {}.", AGENT_VERSION);
  // This first build log line is sent on both paths.
  co_await send_build_log(manifest.build_id, received);
  if (manifest.is_external_image()) {
    co_await deploy_external_container_image(manifest, std::move(channels), std::move(refresh_program_logs));
  } else {
    co_await deploy_user_defined_program(manifest, hard_realtime, std::move(channels), std::move(refresh_program_logs));
  }
}

boost::asio::awaitable<void> DeploymentService::deploy_user_defined_program(
    const DeploymentManifest& manifest, bool hard_realtime, ProgramLogChannels channels,
    SharedRefreshProgramLogs refresh_program_logs) {
  const std::string& build_id = manifest.build_id;
  const DeploymentManifestProgram& program = manifest.program;
  // Registry details and the bundle URL are optional in the manifest but required here, and both
  // are checked before any download starts.
  if (!manifest.registry) {
    co_await send_build_log(build_id, "Deployment failed. Legacy deployment manifest did not include registry details.",
                            BuildLine::Failure);
    co_return;
  }
  if (!program.bundle_url) {
    co_await send_build_log(build_id, "Deployment failed. Legacy deployment manifest did not include a bundle URL.",
                            BuildLine::Failure);
    co_return;
  }
  // The slash-ended host is also prefixed to the image name below to form the reference that is
  // run.
  const std::string registry_host = ensure_trailing_slash(manifest.registry->host);
  co_await send_build_log(build_id,
                          "Pulling down image from Plovane's servers. This may take some time depending on their size.");

  // Side by side, neither cut short when the other fails: the download and the pull take turns on
  // the runtime's thread, and the unpacking runs on the blocking pool.
  auto bundle_step = download_and_extract_zip(program.id, *program.bundle_url, bundles_);
  auto pull_step =
      docker_.pull_image(program.image_name, registry_host, manifest.registry->username, manifest.registry->password);
  const auto executor = co_await boost::asio::this_coro::executor;
  // wait_for_all yields, per task, its exception and its result; order tells which finished first.
  auto [order, bundle_exception, staged, pull_exception, pulled] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(bundle_step), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(pull_step), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  // Exceptions are rethrown only after both tasks have finished, so neither is left running; when
  // both threw, the bundle's is the one raised.
  if (bundle_exception) std::rethrow_exception(bundle_exception);
  if (pull_exception) std::rethrow_exception(pull_exception);
  // The bundle outcome is checked before the pull's, so a failed unpack is reported even if the
  // pull failed too.
  if (!staged) {
    co_await send_build_log(build_id, UNBUNDLE_FAILED, BuildLine::Failure);
    co_return;
  }
  // The pull's outcome goes in as a flag rather than being checked here, so the staged bundle's
  // discard below still runs when the pull failed.
  co_await start_staged_program(manifest, hard_realtime, *staged, static_cast<bool>(pulled),
                                registry_host + program.image_name, std::move(channels),
                                std::move(refresh_program_logs));
  // After every line of those steps: what they left of the staged bundle, all of it unless it was
  // put in place.
  co_await discard_on_pool(*staged);
}

boost::asio::awaitable<void> DeploymentService::start_staged_program(const DeploymentManifest& manifest,
                                                                     bool hard_realtime, StagedBundle& staged,
                                                                     bool pulled, std::string image,
                                                                     ProgramLogChannels channels,
                                                                     SharedRefreshProgramLogs refresh_program_logs) {
  const std::string& build_id = manifest.build_id;
  const DeploymentManifestProgram& program = manifest.program;
  // Returning here leaves the staged bundle untouched for the caller to discard.
  if (!pulled) {
    co_await send_build_log(build_id, "Deployment failed. Could not perform image pull step successfully.",
                            BuildLine::Failure);
    co_return;
  }

  co_await send_build_log(build_id, "Stopping existing program, if required.");
  // The new files take the folder's place only once the old container is gone, so that it never
  // runs on them. When it could not be removed the deployment ends here with the folder as it
  // was: the create step would fail on the name the old container still holds.
  if (auto removed = co_await docker_.remove_container(program.id, refresh_program_logs); !removed) {
    // This case reaches only the agent log; no Failure line goes to the build log.
    log::error("Keeping the program folder '{}' as it was: the program's old container was not removed",
               staged.folder().string());
    co_return;
  }
  // By this point the old container is gone, so a failure here leaves the program with no
  // container.
  if (auto placed = co_await put_in_place_on_pool(staged); !placed) {
    log::error("Failed to put the bundle in place at '{}': {}", staged.folder().string(), placed.error());
    co_await send_build_log(build_id, UNBUNDLE_FAILED, BuildLine::Failure);
    co_return;
  }
  const std::string bind = program_bind(bundles_.programs_dir, program.id);
  log::info("Setting bind path to {}", bind);
  std::optional<Command> command;
  // Only hard realtime programs get a command; otherwise none is passed to the create step.
  if (hard_realtime) {
    log::info("Hard realtime enabled.");
    command = HARD_REALTIME_COMMAND;
  }
  // The one bind is the program folder, read-write at /usr/src/app.
  const std::vector<std::string> binds{bind};
  auto host_config = build_host_config(binds);
  auto labels = build_container_labels(manifest);
  (void)co_await create_and_start_container(docker_, manifest, std::move(image), std::move(command),
                                            std::move(host_config), std::move(labels), std::move(channels),
                                            std::move(refresh_program_logs));
}

boost::asio::awaitable<void> DeploymentService::deploy_external_container_image(
    const DeploymentManifest& manifest, ProgramLogChannels channels, SharedRefreshProgramLogs refresh_program_logs) {
  const std::string& build_id = manifest.build_id;
  // imageSource is optional in the manifest but required on this path.
  if (!manifest.image_source) {
    co_await send_build_log(
        build_id, "Deployment failed. External container image manifest did not include image source details.",
        BuildLine::Failure);
    co_return;
  }
  // The container's name is the program id: without one the engine would pick a name that no
  // later command finds.
  if (manifest.program.id.empty()) {
    co_await send_build_log(build_id, "Deployment failed. External container image manifest did not include a program id.",
                            BuildLine::Failure);
    co_return;
  }
  const ExternalContainerImageSource& source = *manifest.image_source;
  // An empty result means an anonymous pull; an error stops before any pull.
  auto credentials = co_await external_image_credentials(source);
  if (!credentials) {
    log::error("{}", credentials.error());
    // The same error text goes to the agent log bare and to the build log after "Deployment
    // failed.".
    const std::string failure = fmt::format("Deployment failed. {}", credentials.error());
    co_await send_build_log(build_id, failure, BuildLine::Failure);
    co_return;
  }
  const std::string pulling = fmt::format(
      "Pulling external container image {}. This may take some time depending on its size.", source.image_reference);
  co_await send_build_log(build_id, pulling);
  std::optional<engine::RegistryCredentials> registry_credentials = std::move(*credentials);
  // The pull uses image_reference as given, not the registry host, repository path or tag.
  auto pulled = co_await docker_.pull_image_reference(source.image_reference, std::move(registry_credentials));
  if (!pulled) {
    co_await send_build_log(build_id, "Deployment failed. Could not perform external image pull step successfully.",
                            BuildLine::Failure);
    co_return;
  }
  co_await send_build_log(build_id, "Stopping existing program, if required.");
  (void)co_await docker_.remove_container(manifest.program.id, refresh_program_logs);
  // The external image gets no program folder bind and, below, no command.
  auto host_config = build_host_config(std::nullopt);
  auto labels = build_container_labels(manifest);
  (void)co_await create_and_start_container(docker_, manifest, source.image_reference, std::nullopt,
                                            std::move(host_config), std::move(labels), std::move(channels),
                                            std::move(refresh_program_logs));
}

}  // namespace agent::deploy
