/*
 * Converts tunnel messages to and from JSON and builds the base64 producer envelope around them.
 * Incoming frames pass through unwrap_from_pulsar, which parses strict JSON, decodes the base64
 * payload and has read_message dispatch on "type" to read_request or read_response. Outgoing
 * messages become objects in message_object. build_envelope then writes their base64 once into a
 * string allocated at its final size. For answers, EnvelopeAround and ResponseAround capture the
 * fixed text on each side of the payload and of the body. That lets wrap_response_for_pulsar,
 * wrapped_response_size and largest_fitting_body write or compute sizes without ever holding the
 * body's JSON or base64 as a separate string.
 */
#include "tunnel/messages.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "json/strict.hpp"
#include "text/base64.hpp"
#include "text/url.hpp"

namespace agent::tunnel {
namespace bj = boost::json;
namespace {

bj::object headers_object(const std::map<std::string, std::string>& headers) {
  bj::object object;
  // std::map iterates in key order, so headers are written sorted by name.
  for (const auto& [name, value] : headers) object[name] = value;
  return object;
}

bj::value body_value(const std::optional<std::string>& body) {
  // An absent body becomes JSON null, never an empty string.
  if (!body) return nullptr;
  return bj::string(*body);
}

bj::object message_object(const TunnelRequest& request) {
  bj::object object;
  object["type"] = "request";
  object["request_id"] = request.request_id;
  object["guid"] = request.guid;
  object["forward_url"] = request.forward_url;
  object["method"] = request.method;
  object["path"] = request.path;
  object["headers"] = headers_object(request.headers);
  object["body"] = body_value(request.body);
  return object;
}

bj::object message_object(const TunnelResponse& response) {
  bj::object object;
  object["type"] = "response";
  object["request_id"] = response.request_id;
  object["status"] = response.status;
  object["headers"] = headers_object(response.headers);
  if (response.header_pairs) {
    bj::array pairs;
    // Each header becomes a two-string array, [name, value], in the vector's order.
    for (const auto& [name, value] : *response.header_pairs) pairs.push_back(bj::array{bj::string(name), bj::string(value)});
    object["header_pairs"] = std::move(pairs);
  }
  // The body must stay the last member inserted: ResponseAround cuts the written text right after
  // the body's opening quote.
  object["body"] = body_value(response.body);
  return object;
}

Result<std::map<std::string, std::string>> read_headers(const bj::object& object) {
  AGENT_TRY(headers, json::required_object(object, "headers"));
  std::map<std::string, std::string> out;
  for (const auto& member : *headers) {
    // Any non-string value fails the whole message, and the error names the offending header.
    if (!member.value().is_string()) {
      return Error{fmt::format("invalid type for header `{}`, expected a string", std::string_view(member.key()))};
    }
    out[std::string(member.key())] = std::string(member.value().get_string());
  }
  return out;
}

Result<TunnelMessage> read_request(const bj::object& object) {
  AGENT_TRY(request_id, json::required_string(object, "request_id"));
  AGENT_TRY(guid, json::required_string(object, "guid"));
  AGENT_TRY(forward_url, json::required_string(object, "forward_url"));
  AGENT_TRY(method, json::required_string(object, "method"));
  AGENT_TRY(path, json::required_string(object, "path"));
  AGENT_TRY(headers, read_headers(object));
  AGENT_TRY(body, json::optional_string(object, "body"));
  return TunnelMessage{TunnelRequest{std::move(request_id), std::move(guid), std::move(forward_url), std::move(method),
                                     std::move(path), std::move(headers), std::move(body)}};
}

Result<std::vector<std::pair<std::string, std::string>>> read_header_pairs(const bj::array& array) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& entry : array) {
    const bj::array* pair = entry.if_array();
    // Every entry must be exactly a two-string array. One bad entry rejects the whole list.
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
      return Error{"invalid entry in `header_pairs`, expected a list of 2 strings"};
    }
    pairs.emplace_back(std::string((*pair)[0].get_string()), std::string((*pair)[1].get_string()));
  }
  return pairs;
}

Result<TunnelMessage> read_response(const bj::object& object) {
  AGENT_TRY(request_id, json::required_string(object, "request_id"));
  const auto* status = object.if_contains("status");
  if (status == nullptr) return Error{"missing field `status`"};
  // A non-number or a fraction throws, and read_message turns that into the status error. For
  // example, 200 passes while -1 and 70000 are rejected at the next line.
  const auto code = status->to_number<std::int64_t>();  // throws on a non-number or a fraction
  if (code < 0 || code > 65535) return Error{fmt::format("invalid value for `status`: {}", code)};
  AGENT_TRY(headers, read_headers(object));
  TunnelResponse response{std::move(request_id), static_cast<std::uint16_t>(code), std::move(headers), std::nullopt,
                          std::nullopt};
  // An explicit null is treated the same as a missing field.
  if (const auto* pairs = object.if_contains("header_pairs"); pairs != nullptr && !pairs->is_null()) {
    AGENT_TRY(list, json::as_array(*pairs));
    AGENT_TRY(read, read_header_pairs(*list));
    response.header_pairs = std::move(read);
  }
  AGENT_TRY(body, json::optional_string(object, "body"));
  response.body = std::move(body);
  return TunnelMessage{std::move(response)};
}

Result<TunnelMessage> read_message(std::string_view text) {
  AGENT_TRY(value, json::parse_strict(text));
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(type, json::required_string(*object, "type"));
  if (type == "request") return read_request(*object);
  if (type == "response") {
    // Any std::exception thrown while reading a response is reported with the status text.
    try {
      return read_response(*object);
    } catch (const std::exception&) {
      return Error{"invalid type for `status`, expected an unsigned 16-bit integer"};
    }
  }
  return Error{fmt::format("unknown variant `{}`, expected `request` or `response`", type)};
}

// A copy of the answer's head with another body.
TunnelResponse with_body(const TunnelResponse& head, std::optional<std::string> body) {
  return TunnelResponse{head.request_id, head.status, head.headers, head.header_pairs, std::move(body)};
}

// The producer envelope without its payload: the texts before and after the payload's base64.
struct EnvelopeAround {
  static constexpr std::string_view head = R"({"payload":")";
  std::string tail;  // the closing quote and the context, as the JSON writer writes them

  explicit EnvelopeAround(std::string_view context) {
    bj::object envelope;
    envelope["payload"] = "";
    envelope["context"] = context;
    // For context "abc" the writer gives {"payload":"","context":"abc"}. Dropping the head's 12
    // characters leaves ","context":"abc"}, with the context escaped by the JSON writer. This
    // relies on "payload" being written first.
    tail = json::to_text(envelope).substr(head.size());
  }
  std::size_t size() const { return head.size() + tail.size(); }
};

// The answer's JSON without its body: the texts before and after the body's base64.
struct ResponseAround {
  static constexpr std::string_view tail = R"("})";
  std::string head;  // up to and including the body's opening quote

  explicit ResponseAround(const TunnelResponse& response)
      : head(json::to_text(message_object(with_body(response, std::string())))) {
    // With an empty body the text ends in "body":""}. Removing the two characters of tail leaves
    // head ending in "body":" so the body's base64 can be spliced in.
    head.resize(head.size() - tail.size());  // the body is the last member
  }
  std::size_t size() const { return head.size() + tail.size(); }
};

// The envelope with the base64 of `payload` in it, written once into a text of its final size.
template <typename WritePayload>
std::string build_envelope(const EnvelopeAround& around, std::size_t payload_size, WritePayload write_payload) {
  std::string envelope(around.size() + text::base64_length(payload_size), '\0');
  // Head, payload and tail are written in place one after the other. finish() gives the end of the
  // payload, where the tail starts.
  char* at = std::copy(around.head.begin(), around.head.end(), envelope.data());
  text::Base64Writer payload(at);
  write_payload(payload);
  at = payload.finish();
  std::copy(around.tail.begin(), around.tail.end(), at);
  return envelope;
}

}  // namespace

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  // The message JSON is built in full here. Only the answer path avoids this copy.
  const std::string json = json::to_text(std::visit([](const auto& m) { return message_object(m); }, message));
  return build_envelope(EnvelopeAround(context), json.size(), [&](text::Base64Writer& payload) { payload.write(json); });
}

std::string wrap_response_for_pulsar(const TunnelResponse& head, std::string_view body, std::string_view context) {
  // An empty body takes the general path, so it is written as null, as agent_reply's body is.
  if (body.empty()) return wrap_for_pulsar(with_body(head, std::nullopt), context);  // written as null
  const ResponseAround response(head);
  // The answer JSON's length once the body's base64 sits between head and tail. This is the
  // payload whose base64 the envelope holds.
  const std::size_t json_size = response.size() + text::base64_length(body.size());
  return build_envelope(EnvelopeAround(context), json_size, [&](text::Base64Writer& payload) {
    payload.write(response.head);
    // The body's base64 a block at a time, straight into the payload's.
    constexpr std::size_t BLOCK = 3 * 1024;
    char encoded[text::base64_length(BLOCK)];
    for (std::size_t at = 0; at < body.size(); at += BLOCK) {
      const std::string_view block = body.substr(at, BLOCK);
      text::Base64Writer body_writer(encoded);
      body_writer.write(block);
      payload.write(std::string_view(encoded, body_writer.finish() - encoded));
    }
    payload.write(ResponseAround::tail);
  });
}

std::size_t wrapped_response_size(const TunnelResponse& head, std::size_t body_size, std::string_view context) {
  // An empty body is written as null and not as a spliced string, so its size is measured by
  // building it. That envelope holds no body.
  if (body_size == 0) return wrap_response_for_pulsar(head, {}, context).size();
  const EnvelopeAround envelope(context);
  // Two layers of base64: the body's inside the answer JSON, and that JSON's inside the envelope.
  return envelope.size() + text::base64_length(ResponseAround(head).size() + text::base64_length(body_size));
}

std::size_t largest_fitting_body(std::size_t limit, const TunnelResponse& head, std::string_view context) {
  const std::size_t envelope = EnvelopeAround(context).size();
  const std::size_t json = ResponseAround(head).size();
  // Not even an empty payload fits.
  if (limit < envelope) return 0;
  // The largest text whose base64 takes at most `room` bytes is room / 4 * 3 bytes long.
  const std::size_t json_room = (limit - envelope) / 4 * 3;
  if (json_room < json) return 0;
  // Example: json_room 100 and json 40 leave 60, so 60 / 4 * 3 = 45 body bytes, whose base64 fills
  // exactly 60.
  return (json_room - json) / 4 * 3;
}

Result<UnwrappedMessage> unwrap_from_pulsar(std::string_view frame) {
  AGENT_TRY(value, json::parse_strict(frame));
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(payload, json::required_string(*object, "payload"));
  // Both payload and messageId are required. The first failing step returns its own error.
  AGENT_TRY(message_id, json::required_string(*object, "messageId"));
  AGENT_TRY(decoded, text::base64_decode(payload));
  AGENT_TRY(message, read_message(decoded));
  return UnwrappedMessage{std::move(message), std::move(message_id)};
}

std::string encode_tunnel_acknowledgement(std::string_view message_id) {
  bj::object ack;
  ack["messageId"] = message_id;
  return json::to_text(ack);
}

std::string request_topic(std::string_view agent_id) { return fmt::format("ulvanto-requests-{}", agent_id); }

std::string tunnel_consumer_url(std::string_view base, std::string_view agent_id, std::string_view token) {
  // Only the token is form-encoded. The base and the agent id are inserted as given.
  return fmt::format("{}/{}/agent-{}?token={}&subscriptionType=Failover", base, request_topic(agent_id), agent_id,
                     text::form_urlencode(token));
}

std::string tunnel_producer_url(std::string_view base, std::string_view token) {
  return fmt::format("{}/ulvanto-upstream?token={}", base, text::form_urlencode(token));
}

}  // namespace agent::tunnel
