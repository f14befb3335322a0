#pragma once
// The WireGuard link's configuration as the cloud hands it out, and when a refresh may run.
#include <ctime>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::control {

// The reply of the configuration request. Holds the link's private key: never log it.
struct WireguardConfigResponse {
  std::string wireguard_config_file;  // the whole configuration file, standard base64
};

// {"wireguardConfigFile": "..."}: other members ignored; a missing, repeated or non-text key
// is an error. The error never quotes the body.
Result<WireguardConfigResponse> decode_wireguard_config_response(std::string_view body);

// What stands in a log line in place of a WireGuard key.
inline constexpr std::string_view REDACTED_KEY = "[key redacted]";

// `text` with everything in the form of a WireGuard key, private or preshared (43 characters of
// standard base64 and a "="), replaced by REDACTED_KEY, also where it is part of a longer run of
// base64 or of a longer token; the rest of the text as it was. For what the link's tools print,
// which can quote a malformed configuration line.
std::string redact_wireguard_keys(std::string_view text);

// The daily pause of the refresh: 05:00:00 up to 05:02:59 of the device's local time.
bool in_daily_refresh_pause(const std::tm& local_time);

}  // namespace agent::control
