#pragma once
// Absolute http(s) and ws(s) URLs as the clients need them.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::net {

struct ParsedUrl {
  std::string scheme;  // "http", "https", "ws" or "wss"
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit, or the scheme's default
  std::string target;  // path and query, at least "/"
  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // The Host header value: the host, and the port when it is not the default.
  std::string host_header() const;
  // Scheme and Host header, the key under which connections and TLS sessions are kept.
  std::string origin() const { return scheme + "://" + host_header(); }
};

Result<ParsedUrl> parse_url(std::string_view url);
bool same_origin(const ParsedUrl& a, const ParsedUrl& b);
// A Location header resolved against the URL it came from.
Result<std::string> resolve_reference(std::string_view base, std::string_view reference);
// The URL without user info, query and fragment, for log lines and error texts: tokens and
// passwords ride there.
std::string without_query(std::string_view url);

}  // namespace agent::net
