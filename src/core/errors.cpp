/*
 * Maps each ErrorCode to a fixed number and sentence, and builds the bare text, the "PLV-E" code
 * and the combined message from them. It also ends the process on a fatal error. entry is the
 * single table all three formatting functions read, so a new variant needs only one case there.
 * fatal_error uses a process-wide flag so that only the first caller logs and exits, while any
 * later caller blocks until _exit ends the process.
 */
#include "core/errors.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "core/logger.hpp"

namespace agent {
namespace {

// The numbers are not consecutive (10001 and 10006 are absent), so they cannot be derived from an
// enumerator's position.
struct ErrorEntry {
  unsigned number;
  std::string_view text;
};

ErrorEntry entry(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidCredentials:
      return {10000, "The provided agent ID and secret are not correct."};
    case ErrorCode::UnhandledAuthenticationError:
      return {10002, "Unhandled/unknown authentication error."};
    case ErrorCode::IncompatibleArchitecture:
      return {10003, "The architecture is compatible to run the binary but not compatible to proceed with Plovane."};
    case ErrorCode::IncompatibleOperatingSystem:
      return {10004, "The operating system is compatible to run the binary but not compatible to proceed with Plovane."};
    case ErrorCode::OperatingSystemUndetected:
      return {10005, "Could not detect the operating system."};
    case ErrorCode::ConfigMalformedOrMissing:
      return {10007, "The configuration YAML file is malformed or missing."};
    case ErrorCode::ConfigMissingAgentId:
      return {10008, "The configuration YAML file is missing the agent ID key."};
    case ErrorCode::ConfigMissingAgentSecret:
      return {10009, "The configuration YAML file is missing the Agent secret key."};
    case ErrorCode::RelayNotificationFailed:
      return {10010,
              "Cannot notify the server that changes have been made locally related to the implementation of relay "
              "configurations"};
    case ErrorCode::LocalStateNotificationFailed:
      return {10011, "Cannot notify the server of the local system state."};
    case ErrorCode::WireguardDownFailed:
      return {10012, "Could not bring down the Wireguard interface."};
    case ErrorCode::WireguardUpFailed:
      return {10013, "Could not bring up the Wireguard interface."};
    case ErrorCode::InterfaceCheckFailed:
      return {10014, "Could not check if the interface in question existed."};
    case ErrorCode::WireguardConfigRequestFailed:
      return {10015, "Could not make successful API request to get latest Wireguard config."};
    case ErrorCode::InvalidJsonResponse:
      return {10016, "Could not decode response as valid JSON."};
  }
  // Reached only for a value outside the enumerators, such as an integer cast to ErrorCode; it
  // yields the code "PLV-E0" and an empty text.
  return {0, ""};
}

std::atomic_flag g_exiting = ATOMIC_FLAG_INIT;

}  // namespace

std::string_view error_text(ErrorCode code) { return entry(code).text; }

std::string error_code(ErrorCode code) { return fmt::format("PLV-E{}", entry(code).number); }

std::string coded_message(ErrorCode code) { return fmt::format("{} - {}", error_code(code), error_text(code)); }

void fatal_error(std::string_view message) {
  // test_and_set returns the flag's previous value: false for the first caller, which goes on to
  // log and exit, and true for every later one.
  if (g_exiting.test_and_set()) {
    // Another thread is already ending the process; it must get its line out first.
    for (;;) pause();
  }
  log::error("Error: {}", message);
  _exit(1);
}

}  // namespace agent
