#pragma once
// The authenticate call's wire forms: the request body, the reply records, and what each
// reply means (the value, or the line to log).
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::cloud {

inline constexpr std::string_view AUTHENTICATE_PATH = "/agent/authenticate";

// The device description sent with every authentication; the texts are empty when their
// fact could not be gathered.
struct DeviceFacts {
  std::string operating_system;
  std::string device_info;
  std::string kernel_config;
};

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};

struct TunnelCredentials {
  std::string consumer_token;
  std::string producer_token;
};

struct TerminalTunnelResponse {
  std::optional<std::string> requests_channel;
  std::string requests_token;
  std::optional<std::string> responses_channel;
  std::string responses_token;
  std::optional<std::string> consume_ws_url;
  std::optional<std::string> produce_ws_url;
};

struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
  TunnelCredentials tunnel_credentials;
  std::optional<TerminalTunnelResponse> terminal_tunnel;
};

struct AuthorizeError {
  std::string message;
};

// Compact JSON with the keys agentId, agentSecret, agentVersion, architecture,
// capabilities, deviceInfo, kernelConfig, operatingSystem, variant, in this order.
std::string encode_authorize_request(std::string_view agent_id, std::string_view agent_secret,
                                     const DeviceFacts& facts);

Result<AuthorizeResponse> decode_authorize_response(std::string_view body);
Result<AuthorizeError> decode_authorize_error(std::string_view body);

// The answer to a reply that arrived: 200 with a decodable body gives the value; every other
// reply gives the error to log (error level for an undecodable 200, debug otherwise).
// `base_url` is the API endpoint without the path.
Result<AuthorizeResponse> interpret_authorize_reply(unsigned status, std::string_view body, std::string_view base_url);

// The line of a 401 reply, shared with the other calls: "Error: {message}" when the body is
// an AuthorizeError, else the undecodable-body line.
std::string unauthorized_message(std::string_view body);

}  // namespace agent::cloud
