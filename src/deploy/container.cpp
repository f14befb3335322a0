/*
 * Builds the container engine's create request from a deployment manifest and runs the create and
 * start sequence. The builders turn binds, accessibility data and environment variables into the
 * JSON host config, the label map and the Env list. container_create_body joins these with the
 * image and command into one JSON text. create_and_start_container sends that text, starts the
 * container, sends a deployment marker from a detached task, waits SETTLE_AFTER_START, clears the
 * refresh flag, and reports the build done. The first engine failure returns its error.
 */
#include "deploy/container.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <fmt/format.h>

#include "cloud/add_build_log.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "deploy/build_log.hpp"
#include "deploy/marker.hpp"
#include "json/strict.hpp"
#include "sync/timers.hpp"

namespace agent::deploy {
namespace {

namespace bj = boost::json;

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  // Each text becomes a JSON string, in the same order.
  for (const std::string& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

bj::object build_host_config(const std::optional<std::vector<std::string>>& binds) {
  bj::object config;
  // Without binds the Binds key is left out entirely; an empty vector still gives an empty array.
  if (binds) config["Binds"] = text_array(*binds);
  config["NetworkMode"] = "host";
  config["Privileged"] = true;
  config["RestartPolicy"] = bj::object{{"Name", "always"}, {"MaximumRetryCount", 0}};
  return config;
}

ContainerLabels build_container_labels(const DeploymentManifest& manifest) {
  const DeploymentManifestAccessibility& accessibility = manifest.accessibility;
  return {
      {"plv.app.isVisible", accessibility.is_visible_on_device_app_screen ? "true" : "false"},
      {"plv.app.appUrl", accessibility.device_screen_app_url.value_or("none")},
      {"plv.app.appIcon", accessibility.app_icon.value_or("none")},
      {"plv.app.appName", manifest.program.name},
  };
}

std::vector<std::string> environment_entries(const EnvironmentVariables& variables) {
  std::vector<std::string> entries;
  // The entries follow the iteration order of EnvironmentVariables, and names and values are
  // inserted as is, with no escaping.
  for (const auto& [name, value] : variables) entries.push_back(fmt::format("{}={}", name, value));
  return entries;
}

std::string container_create_body(const std::vector<std::string>& environment, const std::optional<Command>& command,
                                  const std::string& image, const ContainerLabels& labels,
                                  const bj::object& host_config) {
  bj::object body;
  if (!environment.empty()) body["Env"] = text_array(environment);
  if (command) body["Cmd"] = text_array(*command);
  body["Image"] = image;
  bj::object label_object;
  // ContainerLabels is a std::map, so the labels appear in the body sorted by key.
  for (const auto& [key, value] : labels) label_object[key] = value;
  body["Labels"] = std::move(label_object);
  body["HostConfig"] = host_config;
  return json::to_text(body);
}

boost::asio::awaitable<Status> create_and_start_container(engine::DockerManager& docker,
                                                          const DeploymentManifest& manifest, std::string image,
                                                          std::optional<Command> command, bj::object host_config,
                                                          ContainerLabels labels, ProgramLogChannels channels,
                                                          SharedRefreshProgramLogs refresh_program_logs) {
  const std::string& program_id = manifest.program.id;
  const auto environment = environment_entries(manifest.program.environment_variables);
  log::info("Applying {} runtime environment variable(s) for program {}.", environment.size(), program_id);

  std::string body = container_create_body(environment, command, image, labels, host_config);
  // The program id names the container. On success, created holds the text that the following
  // build log line shows.
  auto created = co_await docker.create_container(program_id, std::move(body));
  if (!created) {
    log::error("Failed to create container: {}", created.error());
    // A failed create sends no build log; the error is moved out and returned.
    co_return std::move(created).error();
  }
  const std::string starting = fmt::format("Starting container {} on device.", *created);
  co_await send_build_log(manifest.build_id, starting);

  auto started = co_await docker.start_created_container(program_id);
  if (!started) {
    log::error("Failed to start container: {}", started.error());
    co_return std::move(started).error();
  }
  log::info("Container started successfully.");

  // The marker is stamped with the current wall-clock time and the build id.
  std::string marker = deployment_marker_line(std::chrono::system_clock::now(), manifest.build_id);
  const auto executor = co_await boost::asio::this_coro::executor;
  // The marker goes out on this coroutine's executor and is not awaited, so a slow log channel
  // cannot hold up the build report. The channels are moved into that task.
  spawn_detached(executor, send_deployment_marker(program_id, std::move(marker), std::move(channels)),
                 "send_deployment_marker");

  // The flag is cleared only after the settle pause, so the refresh stays on during the new
  // container's first seconds.
  co_await sync::sleep_for(SETTLE_AFTER_START);
  co_await refresh_program_logs->store(false);
  co_await send_build_log(manifest.build_id, "Done.");
  // A copy, so the id can be moved into the call while the manifest stays untouched.
  std::string build_id = manifest.build_id;
  co_await cloud::mark_build_deployment_as_completed(std::move(build_id));
  co_return Ok{};
}

}  // namespace agent::deploy
