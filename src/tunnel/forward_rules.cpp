/*
 * Prepares tunnelled requests for forwarding and shapes the responses sent back. Method and header
 * names must be HTTP tokens, hop-by-hop and host headers are dropped, and request values with
 * control bytes fail the request. Response headers with such values are dropped instead, and the
 * rest are grouped under lower-cased names. Smaller helpers join the forward URL with a path,
 * replace the broker URL in messages, describe large sizes and cut receipts for logs at a UTF-8
 * boundary.
 */
#include "tunnel/forward_rules.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "net/url.hpp"

namespace agent::tunnel {
namespace {

bool is_token_char(char c) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  // The token characters of HTTP: digits, ASCII letters and the listed symbols.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || extra.find(c) != extra.npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_visible_value(std::string_view value) {
  // Printable ASCII and tab only; bytes from 0x80 up are refused here but allowed by
  // is_sendable_value.
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A request header value may hold any byte but CR, LF, NUL and the other controls.
bool is_sendable_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f); });
}

constexpr std::array<std::string_view, 4> DROPPED_REQUEST_HEADERS = {"transfer-encoding", "connection", "keep-alive",
                                                                     "host"};

}  // namespace

std::size_t forward_body_limit() {
  // The smallest forwarded answer: no request id, a three-digit status, no headers, no context.
  return largest_fitting_body(RESPONSE_SIZE_LIMIT, TunnelResponse{"", 100, {}, HeaderList{}, std::nullopt}, "");
}

std::string target_url(std::string_view forward_url, std::string_view path) {
  const auto end = forward_url.find_last_not_of('/');
  const std::string_view base = end == forward_url.npos ? std::string_view{} : forward_url.substr(0, end + 1);
  return fmt::format("{}{}", base, path);
}

std::optional<std::string> request_method(std::string_view method) {
  // A method that is not a token gives none; "get" becomes "GET".
  if (!is_token(method)) return std::nullopt;
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
  return upper;
}

Result<HeaderList> forwarded_request_headers(const std::map<std::string, std::string>& headers) {
  HeaderList out;
  for (const auto& [name, value] : headers) {
    const std::string key = lowered(name);
    // Dropped by lower-cased name before any check, so "Host" with a bad value is skipped rather
    // than failing the request.
    if (std::find(DROPPED_REQUEST_HEADERS.begin(), DROPPED_REQUEST_HEADERS.end(), key) != DROPPED_REQUEST_HEADERS.end()) {
      continue;
    }
    // The first bad name or value fails the whole request. Kept names keep their own case and the
    // map's order.
    if (!is_token(name)) return Error{"invalid HTTP header name"};
    if (!is_sendable_value(value)) return Error{fmt::format("invalid HTTP header value for {}", key)};
    out.emplace_back(name, value);
  }
  return out;
}

TunnelResponse forwarded_response(std::string request_id, unsigned status, const HeaderList& headers) {
  TunnelResponse response{std::move(request_id), static_cast<std::uint16_t>(status), {}, HeaderList{}, std::nullopt};
  // Names in the order of their first appearance, each name's values in arrival order.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const auto& [name, value] : headers) {
    // A response header with an unprintable value is dropped, not reported.
    if (!is_visible_value(value)) continue;
    std::string key = lowered(name);
    auto group = std::find_if(grouped.begin(), grouped.end(), [&key](const auto& g) { return g.first == key; });
    // Names are compared lower-cased, so "Set-Cookie" and "set-cookie" share a group. The search
    // is linear over the groups so far.
    if (group == grouped.end()) group = grouped.insert(grouped.end(), {std::move(key), {}});
    group->second.push_back(value);
  }
  for (const auto& [name, values] : grouped) {
    for (const auto& value : values) response.header_pairs->emplace_back(name, value);
    // header_pairs keeps every value, while headers keeps only the last: cookies "a" then "b" give
    // both pairs and headers["set-cookie"] = "b".
    response.headers[name] = values.back();
  }
  return response;
}

TunnelResponse agent_reply(std::string request_id, std::uint16_t status) {
  // Unlike forwarded_response, no header list is set at all.
  return TunnelResponse{std::move(request_id), status, {}, std::nullopt, std::nullopt};
}

std::string without_url(std::string message, std::string_view url) {
  // The whole URL first, in case a text holds it; then the form error texts use.
  for (const std::string& shown : {std::string(url), net::without_query(url)}) {
    if (shown.empty()) continue;
    // Every occurrence is replaced, searching on from where the last one was put in.
    for (auto at = message.find(shown); at != std::string::npos; at = message.find(shown, at)) {
      message.replace(at, shown.size(), "the broker");
    }
  }
  return message;
}

std::string describe_large_message(std::size_t size) {
  // For example, 3,145,728 gives "3145728 bytes, 3.0MB".
  return fmt::format("{} bytes, {:.1f}MB", size, static_cast<double>(size) / (1024.0 * 1024.0));
}

std::string_view receipt_excerpt(std::string_view receipt) {
  if (receipt.size() <= RECEIPT_LOG_BYTES) return receipt;
  std::size_t cut = RECEIPT_LOG_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(receipt[cut]) & 0xC0) == 0x80) --cut;
  return receipt.substr(0, cut);
}

}  // namespace agent::tunnel
