#pragma once
// The agent's coded errors and the one routine that ends the process.
#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

enum class ErrorCode : std::uint8_t {
  InvalidCredentials,
  UnhandledAuthenticationError,
  IncompatibleArchitecture,
  IncompatibleOperatingSystem,
  OperatingSystemUndetected,
  ConfigMalformedOrMissing,
  ConfigMissingAgentId,
  ConfigMissingAgentSecret,
  RelayNotificationFailed,
  LocalStateNotificationFailed,
  WireguardDownFailed,
  WireguardUpFailed,
  InterfaceCheckFailed,
  WireguardConfigRequestFailed,
  InvalidJsonResponse,
};

// The variant's fixed sentence alone (its display form).
std::string_view error_text(ErrorCode code);
// "PLV-E" and the variant's fixed code number, e.g. "PLV-E10007".
std::string error_code(ErrorCode code);
// "{code} - {text}".
std::string coded_message(ErrorCode code);

// Logs "Error: {message}" at error level and ends the process with status 1 at once:
// no destructors run, so nothing races with tasks still running on other threads.
// Safe to call from several threads at once; only the first caller logs.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace agent
