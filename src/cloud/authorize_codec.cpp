/*
 * Builds the JSON body of the authenticate request and reads the cloud's replies into typed
 * records. Decoding parses strictly into a top-level object and requires the command-and-control
 * and tunnel objects; a terminal-tunnel object is read only when present. Each object goes through
 * a small reader that stops at the first missing or mistyped key through AGENT_TRY.
 * interpret_authorize_reply chooses by status which decoder runs and at which log level the
 * resulting error is reported. The programs call reuses unauthorized_message for its own 401
 * replies.
 */
#include "cloud/authorize_codec.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "core/capabilities.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "json/strict.hpp"

namespace agent::cloud {
namespace bj = boost::json;
namespace {

// Both keys are required strings; a missing one, or one of another type, fails the whole reply.
Result<CommandAndControlChannelResponse> read_command_and_control(const bj::object& object) {
  AGENT_TRY(channel, json::required_string(object, "channel"));
  AGENT_TRY(token, json::required_string(object, "token"));
  return CommandAndControlChannelResponse{std::move(channel), std::move(token)};
}

Result<TunnelCredentials> read_tunnel_credentials(const bj::object& object) {
  AGENT_TRY(consumer_token, json::required_string(object, "consumerToken"));
  AGENT_TRY(producer_token, json::required_string(object, "producerToken"));
  return TunnelCredentials{std::move(consumer_token), std::move(producer_token)};
}

// Only the two tokens are required. The channels and websocket URLs may be absent and then stay
// empty optionals.
Result<TerminalTunnelResponse> read_terminal_tunnel(const bj::object& object) {
  AGENT_TRY(requests_channel, json::optional_string(object, "requestsChannel"));
  AGENT_TRY(requests_token, json::required_string(object, "requestsToken"));
  AGENT_TRY(responses_channel, json::optional_string(object, "responsesChannel"));
  AGENT_TRY(responses_token, json::required_string(object, "responsesToken"));
  AGENT_TRY(consume_ws_url, json::optional_string(object, "consumeWsUrl"));
  AGENT_TRY(produce_ws_url, json::optional_string(object, "produceWsUrl"));
  return TerminalTunnelResponse{std::move(requests_channel), std::move(requests_token),
                                std::move(responses_channel), std::move(responses_token),
                                std::move(consume_ws_url),    std::move(produce_ws_url)};
}

// Refusals and unexpected statuses are logged at debug level. The error for an undecodable 200 is
// built without this and keeps whatever level Error has by default.
Error debug_error(std::string message) { return Error{.message = std::move(message), .level = log::Level::Debug}; }

}  // namespace

std::string encode_authorize_request(std::string_view agent_id, std::string_view agent_secret,
                                     const DeviceFacts& facts) {
  // boost::json::object keeps insertion order, so the keys below are assigned in the order the
  // request documents. The capabilities keep CAPABILITIES' own order.
  bj::array capabilities;
  for (std::string_view capability : CAPABILITIES) capabilities.emplace_back(capability);
  bj::object body;
  body["agentId"] = agent_id;
  body["agentSecret"] = agent_secret;
  body["agentVersion"] = AGENT_VERSION;
  body["architecture"] = ARCHITECTURE;
  body["capabilities"] = std::move(capabilities);
  body["deviceInfo"] = facts.device_info;
  body["kernelConfig"] = facts.kernel_config;
  body["operatingSystem"] = facts.operating_system;
  body["variant"] = capabilities::variant_label();
  return json::to_text(body);
}

Result<AuthorizeResponse> decode_authorize_response(std::string_view body) {
  AGENT_TRY(value, json::parse_strict(body));
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(command_and_control_object, json::required_object(*object, "commandAndControlChannel"));
  AGENT_TRY(command_and_control, read_command_and_control(*command_and_control_object));
  AGENT_TRY(tunnel_object, json::required_object(*object, "ulvantoTunnel"));
  AGENT_TRY(tunnel, read_tunnel_credentials(*tunnel_object));
  // An absent terminalTunnel leaves the record empty. One that is present must decode fully, or
  // the whole reply fails.
  AGENT_TRY(terminal_object, json::optional_object(*object, "terminalTunnel"));
  std::optional<TerminalTunnelResponse> terminal;
  if (terminal_object) {
    AGENT_TRY(read, read_terminal_tunnel(**terminal_object));
    terminal = std::move(read);
  }
  return AuthorizeResponse{std::move(command_and_control), std::move(tunnel), std::move(terminal)};
}

Result<AuthorizeError> decode_authorize_error(std::string_view body) {
  AGENT_TRY(value, json::parse_strict(body));
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(message, json::required_string(*object, "message"));
  return AuthorizeError{std::move(message)};
}

std::string unauthorized_message(std::string_view body) {
  const auto error = decode_authorize_error(body);
  // A 401 body that is not an object with a string "message" still yields a line, naming the
  // decode failure instead of the cloud's text.
  if (!error) return fmt::format("Error: 401 with an undecodable body: {}", error.error());
  return fmt::format("Error: {}", error->message);
}

Result<AuthorizeResponse> interpret_authorize_reply(unsigned status, std::string_view body,
                                                         std::string_view base_url) {
  // Example: 200 with a commandAndControlChannel lacking "token" gives the decode-failure error.
  // 401 with {"message":"bad secret"} gives the debug line "Error: bad secret". 503 gives "Error:
  // 503, ..." followed by the base URL, with the status padded to at least three digits, so 99
  // would read 099.
  if (status == 200) {
    auto response = decode_authorize_response(body);
    if (response) return std::move(*response);
    return Error{fmt::format("{} - {}. Could not decode authenticate response body: {}",
                                                error_code(ErrorCode::UnhandledAuthenticationError),
                                                error_text(ErrorCode::UnhandledAuthenticationError),
                                                response.error())};
  }
  if (status == 401) return debug_error(unauthorized_message(body));
  return debug_error(fmt::format("Error: {:03}, {}. Dest: {}", status,
                                               coded_message(ErrorCode::UnhandledAuthenticationError), base_url));
}

}  // namespace agent::cloud
