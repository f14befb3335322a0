/*
 * Carries out the cloud's self-update command. The embedded updater script gets the update
 * endpoint filled in, is written afresh to a fixed path, made executable with chmod and started
 * with systemd-run as a transient unit under its own name. Each step runs only if the one before
 * succeeded, and the outcome is only logged. The helpers that build the script, the unit name and
 * the failure line are public, so they can be used apart from the handler.
 */
#include "control/self_update.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "control/updater_script.hpp"
#include "core/endpoints.hpp"
#include "core/logger.hpp"
#include "os/files.hpp"
#include "os/os_error.hpp"
#include "os/process_async.hpp"
#include "text/utf8.hpp"

namespace agent::control {
namespace {

namespace asio = boost::asio;

constexpr std::string_view UPDATE_ENDPOINT_PLACEHOLDER = "{{UPGRADE_CHECK_HOST}}";
// The command link waits for both commands, so neither may hold it for long.
constexpr std::chrono::milliseconds CHMOD_LIMIT = std::chrono::seconds(10);
constexpr std::chrono::milliseconds SYSTEMD_RUN_LIMIT = std::chrono::seconds(30);

// Decodes the bytes as UTF-8 with replacement, then trims whitespace from both ends; output that
// is all whitespace gives an empty string.
std::string trimmed_text(std::string_view bytes) {
  const std::string text = text::utf8_lossy(bytes);
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  // For example, " ok\n" has its first non-space at 1 and its last at 2, so substr(1, 2) gives
  // "ok".
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string status_with_signal_name(const os::ProcessOutput& output) {
  // sigabbrev_np gives the name without "SIG", or null for an unknown number, which falls back to
  // status_text; signal 9 gives "signal: 9 (SIGKILL)".
  if (output.signal) {
    if (const char* name = sigabbrev_np(*output.signal)) return fmt::format("signal: {} (SIG{})", *output.signal, name);
  }
  return output.status_text();
}

// Whatever was at the path goes first (a link is removed, not followed); the new file is made
// exclusively, so a file that appears again in between is not written through.
Status write_updater_script(const std::string& script) {
  const std::string path(UPDATER_SCRIPT_PATH);
  // ENOENT means nothing was at the path, which is fine; any other unlink failure stops the write.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error{fmt::format("cannot remove {}: {}", path, os::os_error_text(errno))};
  }
  return os::create_owner_only_file(path, script);
}

std::int64_t epoch_milliseconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Clamped to zero when the clock reads before the epoch.
  return milliseconds < 0 ? 0 : milliseconds;
}

}  // namespace

std::string updater_script(std::string_view update_endpoint) {
  std::string script(updater_script_template());
  for (auto at = script.find(UPDATE_ENDPOINT_PLACEHOLDER); at != std::string::npos;
       at = script.find(UPDATE_ENDPOINT_PLACEHOLDER, at + update_endpoint.size())) {
    script.replace(at, UPDATE_ENDPOINT_PLACEHOLDER.size(), update_endpoint);
  }
  return script;
}

std::string auto_update_unit_name(long pid, std::int64_t epoch_milliseconds) {
  return fmt::format("plovane-auto-update-{}-{}", pid, epoch_milliseconds);
}

std::string command_failure_line(std::string_view context, const os::ProcessOutput& output) {
  return fmt::format("{}. status={} stdout='{}' stderr='{}'", context, status_with_signal_name(output),
                     trimmed_text(output.stdout_bytes), trimmed_text(output.stderr_bytes));
}

void log_command_failure(std::string_view context, const os::ProcessOutput& output) {
  log::error("{}", command_failure_line(context, output));
}

asio::awaitable<void> handle_self_update_message() {
  log::info("Received self-update request. Writing update script and spawning systemd unit.");
  const std::string path(UPDATER_SCRIPT_PATH);
  // The script is written again on every command, replacing whatever the path held.
  if (const Status written = write_updater_script(updater_script(endpoints::update)); !written) {
    log::error("Could not write auto-update script to {}: {}", path, written.error());
    co_return;
  }

  // Arguments are built before each co_await: GCC 12 rejects a braced list of literals inside one.
  std::vector<std::string> chmod_args{"+x", path};
  const auto chmod = co_await os::run_process_async("chmod", std::move(chmod_args), CHMOD_LIMIT);
  if (!chmod) {
    log::error("Failed to run chmod for auto-update script: {}", chmod.error());
    co_return;
  }
  if (!chmod->success()) {
    log_command_failure("Failed to make auto-update script executable", *chmod);
    co_return;
  }

  // For example, pid 812 at 5000 ms gives "plovane-auto-update-812-5000".
  const std::string unit = auto_update_unit_name(::getpid(), epoch_milliseconds_now());
  // --collect has systemd unload the unit once it ends, even after a failure, so the name does not
  // linger. systemd-run returns once the unit is started, not when the script finishes.
  std::vector<std::string> systemd_run_args{fmt::format("--unit={}", unit), "--collect",
                                            "--description=Plovane agent auto update", path};
  const auto started = co_await os::run_process_async("systemd-run", std::move(systemd_run_args), SYSTEMD_RUN_LIMIT);
  if (!started) {
    log::error("Failed to run systemd-run for auto-update: {}", started.error());
  } else if (!started->success()) {
    log_command_failure("Failed to start auto-update systemd unit", *started);
  } else {
    log::info("Auto-update systemd unit '{}' started successfully.", unit);
  }
}

}  // namespace agent::control
