/*
 * Decodes the cloud's WireGuard configuration reply, masks key-shaped text in tool output before
 * it is logged, and tells whether a local time falls in the daily refresh pause.
 */
#include "control/wireguard_config.hpp"

#include "json/strict.hpp"

namespace agent::control {

Result<WireguardConfigResponse> decode_wireguard_config_response(std::string_view body) {
  AGENT_TRY(value, json::parse_strict(body));
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(file, json::required_string(*object, "wireguardConfigFile"));
  return WireguardConfigResponse{std::move(file)};
}

std::string redact_wireguard_keys(std::string_view text) {
  constexpr std::size_t KEY_DIGITS = 43;  // 32 bytes in base64, before its one "="
  const auto is_base64_digit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  std::string redacted;
  redacted.reserve(text.size());
  // On "=" after 43 or more digits, only the last 43 are cut and replaced by the mask. For
  // example, 45 digits then "=" keep their first 2 digits, followed by REDACTED_KEY.
  std::size_t run = 0;  // base64 digits just before, in `redacted`
  for (const char c : text) {
    if (c == '=' && run >= KEY_DIGITS) {
      redacted.resize(redacted.size() - KEY_DIGITS);
      redacted += REDACTED_KEY;
      run = 0;
      continue;
    }
    run = is_base64_digit(c) ? run + 1 : 0;
    redacted += c;
  }
  return redacted;
}

// Seconds are not checked, so a minute of at most 2 covers 05:00:00 through 05:02:59.
bool in_daily_refresh_pause(const std::tm& local_time) { return local_time.tm_hour == 5 && local_time.tm_min <= 2; }

}  // namespace agent::control
