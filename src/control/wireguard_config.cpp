#include "control/wireguard_config.hpp"

#include "json/strict.hpp"

namespace agent::control {

Result<WireguardConfigResponse> decode_wireguard_config_response(std::string_view body) {
  AGENT_TRY(value, json::parse_strict(body));
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(file, json::required_string(*object, "wireguardConfigFile"));
  return WireguardConfigResponse{std::move(file)};
}

bool in_daily_refresh_pause(const std::tm& local_time) { return local_time.tm_hour == 5 && local_time.tm_min <= 2; }

}  // namespace agent::control
