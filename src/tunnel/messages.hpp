#pragma once
// The tunnel's wire forms: tunnel messages inside the broker's consumer envelope (in), the
// producer envelope (out), acknowledgements, and the two connection URLs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace agent::tunnel {


// An HTTP request the cloud asks the agent to perform.
struct TunnelRequest {
  std::string request_id;
  std::string guid;
  std::string forward_url;  // base URL of the target
  std::string method;       // any letter case
  std::string path;         // appended to forward_url
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // standard base64
};

// The agent's answer to one request.
struct TunnelResponse {
  std::string request_id;
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // one value per name
  std::optional<std::vector<std::pair<std::string, std::string>>> header_pairs;  // every header, in order
  std::optional<std::string> body;  // standard base64
};

using TunnelMessage = std::variant<TunnelRequest, TunnelResponse>;

struct UnwrappedMessage {
  TunnelMessage message;
  std::string message_id;
};

// {"payload":"<base64 of the message JSON>","context":"<context>"}, compact.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);
// wrap_for_pulsar() of `head` with `body` as its body (raw bytes, base64-coded here; head.body is
// not used): the same text, written once into a buffer of its final size, with no copy of the
// body, of its base64 or of the answer's JSON on the way.
std::string wrap_response_for_pulsar(const TunnelResponse& head, std::string_view body, std::string_view context);
// The length wrap_response_for_pulsar() of a body of `body_size` bytes would have, computed
// without the body.
std::size_t wrapped_response_size(const TunnelResponse& head, std::size_t body_size, std::string_view context);
// The longest body with which that envelope is at most `limit` bytes long; 0 when none fits.
std::size_t largest_fitting_body(std::size_t limit, const TunnelResponse& head, std::string_view context);
// One consumer frame {"payload":..,"messageId":..}; the failure text is the JSON reader's or
// the base64 decoder's.
Result<UnwrappedMessage> unwrap_from_pulsar(std::string_view frame);
// {"messageId":"<id>"}, compact.
std::string encode_tunnel_acknowledgement(std::string_view message_id);

// "ulvanto-requests-{agent id}".
std::string request_topic(std::string_view agent_id);
// "{base}/{topic}/agent-{agent id}?token={token}&subscriptionType=Failover"
std::string tunnel_consumer_url(std::string_view base, std::string_view agent_id, std::string_view token);
// "{base}/ulvanto-upstream?token={token}"
std::string tunnel_producer_url(std::string_view base, std::string_view token);

}  // namespace agent::tunnel
