/*
 * Asks the cloud for this device's program log channels and reads the reply. The client sends the
 * identity headers. interpret_grants_reply accepts only a 2xx reply whose body decodes, and
 * otherwise logs the status with the body as readable text. Decoding stops at the first missing or
 * mistyped field. Every failure ends in a log line and no grants rather than a raised error.
 */
#include "channels/channel_grants.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include "cloud/agent_api.hpp"
#include "json/strict.hpp"
#include "text/utf8.hpp"

namespace agent::channels {
namespace bj = boost::json;
namespace http = boost::beast::http;
namespace {

// Each AGENT_TRY returns the first failure, so a grant missing channelType.programId fails even
// when its top-level fields are present.
Result<ChannelGrant> read_grant(const bj::value& value) {
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(url, json::required_string(*object, "url"));
  AGENT_TRY(channel_name, json::required_string(*object, "channelName"));
  AGENT_TRY(channel_type, json::required_object(*object, "channelType"));
  AGENT_TRY(type, json::required_string(*channel_type, "type"));
  AGENT_TRY(program_id, json::required_string(*channel_type, "programId"));
  return ChannelGrant{std::move(url), std::move(channel_name), ChannelType{std::move(type), std::move(program_id)}};
}

// Header names compare without case; the first match wins, and a missing header gives an empty
// text.
std::string header_value(const net::HttpResponse& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

// The body as text in the charset its Content-Type names: ISO-8859-1 (and US-ASCII, its
// subset) are widened to UTF-8; anything else is read as UTF-8, invalid bytes replaced.
std::string body_text(const net::HttpResponse& reply) {
  if (reply.body_failure) return {};
  std::string_view body = reply.body;
  // A UTF-8 byte order mark overrides any declared charset and is dropped.
  if (body.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(body.substr(3));
  std::string content_type = header_value(reply, "Content-Type");
  for (char& c : content_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool latin1 = content_type.find("charset=iso-8859-1") != std::string::npos ||
                      content_type.find("charset=latin1") != std::string::npos ||
                      content_type.find("charset=\"iso-8859-1\"") != std::string::npos;
  if (!latin1) return text::utf8_lossy(body);
  std::string out;
  out.reserve(body.size());
  for (const unsigned char c : body) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A Latin-1 byte becomes two UTF-8 bytes: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// "404 Not Found"; the number alone for a status without a standard reason.
std::string status_text(unsigned status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  // A code Beast has no enumerator for, such as 460, maps to unknown and prints as the number
  // alone.
  if (http::int_to_status(status) == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

Result<ChannelGrants> decode_channel_grants(std::string_view body) {
  AGENT_TRY(value, json::parse_strict(body));
  AGENT_TRY(elements, json::as_array(value));
  return json::read_each<ChannelGrant>(*elements, read_grant);
}

std::optional<ChannelGrants> interpret_grants_reply(const net::HttpResponse& reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    // The client keeps the head when the body read fails, so a 2xx with a lost body lands here
    // rather than in the send-failure branch.
    if (reply.body_failure) {
      log::error("Failed to deserialize response: {}", *reply.body_failure);
      return std::nullopt;
    }
    auto grants = decode_channel_grants(reply.body);
    if (!grants) {
      log::error("Failed to deserialize response: {}", grants.error());
      return std::nullopt;
    }
    return std::move(*grants);
  }
  // Any status outside 200 to 299 ends here, logged with its reason text and the body decoded by
  // body_text.
  log::error("Get channel grants API call failed with status {}: Response body: {}", status_text(reply.status),
             body_text(reply));
  return std::nullopt;
}

ChannelApiClient::ChannelApiClient(const config::AgentConfig& config)
    : agent_id_(config.get_agent_id()), agent_secret_(config.get_agent_secret()) {}

boost::asio::awaitable<std::optional<ChannelGrants>> ChannelApiClient::get_channel_grants() {
  net::HttpRequest request{http::verb::get,
                           cloud::cloud_url(CHANNEL_GRANTS_PATH),
                           {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}},
                           std::nullopt};
  net::HttpOptions options;
  options.timeout = cloud::CLOUD_CALL_TIMEOUT;
  options.redirects = net::RedirectPolicy::SameOrigin;
  options.keep_head_on_body_failure = true;
  const auto reply = co_await net::http_request(std::move(request), options);
  // A failed send is logged here and gives no grants, the same result the caller sees for a bad
  // reply.
  if (!reply) {
    log::error("Failed to send request: {}", reply.error());
    co_return std::nullopt;
  }
  co_return interpret_grants_reply(*reply);
}

}  // namespace agent::channels
