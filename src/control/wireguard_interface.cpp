#include "control/wireguard_interface.hpp"

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "os/files.hpp"
#include "os/process_async.hpp"
#include "sync/timers.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace agent::control {
namespace {

namespace asio = boost::asio;

constexpr auto PAUSE_AFTER_DOWN = std::chrono::seconds(5);
// Bounds of the tools: a step that hangs fails like one that cannot be run, and the sequence
// goes on. wg-quick may resolve peer names and set routes and firewall rules.
constexpr std::chrono::milliseconds INTERFACE_CHECK_LIMIT = std::chrono::seconds(10);
constexpr std::chrono::milliseconds FORWARDING_LIMIT = std::chrono::seconds(10);

// The reason of a command that had to be stopped: the fixed line of the step does not hold it.
void log_if_timed_out(const Error& error) {
  if (error.kind == "TimedOut") log::error("{}", error.message);
}

// Decoded first, so that a text that is not base64 leaves the old file as it was. Replaced, not
// rewritten in place: the file is what every later `wg-quick up` and boot reads, so a full disk or
// a crash must leave the old one whole rather than a cut-off one (a cut at a line end would
// bring the link up with only some of its peers).
Status write_config_file(const WireguardConfigResponse& response) {
  AGENT_TRY(bytes, text::base64_decode(response.wireguard_config_file));
  return os::replace_file_atomically(WIREGUARD_CONFIG_FILE, bytes, 0600, true);
}

// `sudo wg-quick ACTION NAME`; a failure is logged with `code` and the command's own words.
asio::awaitable<bool> run_wg_quick(std::string_view action, std::string_view name, ErrorCode code,
                                   std::chrono::milliseconds time_limit) {
  std::vector<std::string> args{"wg-quick", std::string(action), std::string(name)};
  const auto run = co_await os::run_process_async("sudo", std::move(args), time_limit);
  if (!run) {
    log::error("{}. {}", coded_message(code), run.error());
    co_return false;
  }
  if (!run->success()) {
    // wg-quick quotes a configuration line it can't read, a malformed key included.
    log::error("{}. {}", coded_message(code), redact_wireguard_keys(text::utf8_lossy(run->stderr_bytes)));
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> bring_down_wireguard_interface(std::string_view name, std::chrono::milliseconds time_limit) {
  std::vector<std::string> args{"link", "show", std::string(name)};
  const auto check = co_await os::run_process_async("ip", std::move(args), INTERFACE_CHECK_LIMIT);
  if (!check) {
    log::error("{}. Checked for interface {}", coded_message(ErrorCode::InterfaceCheckFailed), name);
    log_if_timed_out(check.error());
    co_return false;
  }
  if (!check->success()) {
    log::info("Could not find interface {} to bring down.", name);
    co_return false;
  }
  co_return co_await run_wg_quick("down", name, ErrorCode::WireguardDownFailed, time_limit);
}

asio::awaitable<bool> bring_up_wireguard_interface(std::string_view name, std::chrono::milliseconds time_limit) {
  co_return co_await run_wg_quick("up", name, ErrorCode::WireguardUpFailed, time_limit);
}

asio::awaitable<void> enable_packet_forwarding() {
  std::vector<std::string> args{"sysctl", "net.ipv4.ip_forward=1"};
  const auto run = co_await os::run_process_async("sudo", std::move(args), FORWARDING_LIMIT);
  if (run && run->success()) {
    log::info("Kernel packet forwarding enabled");
  } else {
    log::error("Could not enable kernel packet forwarding (second layer)");
    if (!run) log_if_timed_out(run.error());
  }
}

asio::awaitable<bool> update_wireguard_config(const WireguardConfigResponse& response) {
  log::info("Bringing down interface {}", WIREGUARD_INTERFACE);
  co_await bring_down_wireguard_interface(WIREGUARD_INTERFACE);
  co_await sync::sleep_for(PAUSE_AFTER_DOWN);

  const Status written = write_config_file(response);
  if (written) {
    log::info("Wireguard interface configuration file updated successfully");
  } else {
    log::error("Could not update local Wireguard interface configuration file");
    log::debug("Why the WireGuard configuration file was not updated: {}", written.error());
  }

  log::info("Bringing up interface {}", WIREGUARD_INTERFACE);
  const bool up = co_await bring_up_wireguard_interface(WIREGUARD_INTERFACE);
  log::info("Ensuring packet forwarding is enabled");
  co_await enable_packet_forwarding();

  if (written && up) {
    log::info("Wireguard interface restarted successfully");
    co_return true;
  }
  log::error("Could not restart the local Wireguard interface");
  co_return false;
}

}  // namespace agent::control
