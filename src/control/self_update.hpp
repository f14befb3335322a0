#pragma once
// Self-update: the updater script written with the update endpoint filled in and started as a
// transient systemd unit. The agent neither waits for the unit nor learns its outcome; the
// script replaces the agent's file and restarts its service when a newer agent exists.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "os/process.hpp"

namespace agent::control {

inline constexpr std::string_view UPDATER_SCRIPT_PATH = "/tmp/plovane_auto_update.sh";

// The command's handler; returns once systemd-run has answered. Every failure is logged.
boost::asio::awaitable<void> handle_self_update_message();

// The template with every placeholder replaced by `update_endpoint`.
std::string updater_script(std::string_view update_endpoint);
// "plovane-auto-update-{pid}-{milliseconds since the epoch}".
std::string auto_update_unit_name(long pid, std::int64_t epoch_milliseconds);
// "{context}. status={status} stdout='{out}' stderr='{err}'": the status "exit status: N" or
// "signal: N (SIGNAME)", each output read as UTF-8 (invalid bytes replaced) and trimmed.
std::string command_failure_line(std::string_view context, const os::ProcessOutput& output);
// Logs command_failure_line at error level.
void log_command_failure(std::string_view context, const os::ProcessOutput& output);

}  // namespace agent::control
