/*
 * Parses and checks absolute URLs and builds the strings the clients send and show. `parse_url`
 * accepts only http(s) and ws(s) with a host and no user info. It fills in the default port and
 * joins path and query into the request target. `without_query` strips the query, fragment and
 * user info, and every error text here goes through it.
 */
#include "net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace agent::net {

namespace {

// Any scheme other than https or wss gets "80".
std::string_view default_port(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? "443" : "80";
}

}  // namespace

std::string ParsedUrl::host_header() const {
  // IPv6 hosts are stored without brackets, so they are added back: "::1" on port 8443 gives
  // "[::1]:8443".
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == default_port(scheme) ? shown : shown + ":" + port;
}

Result<ParsedUrl> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Error{fmt::format("invalid URL {}", without_query(text))};
  const boost::urls::url_view& url = *parsed;
  ParsedUrl out;
  out.scheme = url.scheme();
  // Lowercased so that "HTTPS" compares equal to "https" here and in same_origin.
  for (char& c : out.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss") {
    return Error{fmt::format("unsupported URL scheme in {}", without_query(text))};
  }
  if (!url.has_authority() || url.encoded_host().empty()) return Error{fmt::format("URL without host: {}", without_query(text))};
  if (url.has_userinfo()) return Error{fmt::format("URL with credentials refused: {}", without_query(text))};
  out.host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.encoded_host_address())
                                                              : std::string(url.encoded_host());
  out.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : std::string(default_port(out.scheme));
  // The fragment is never part of the target; an empty path becomes "/".
  out.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  return out;
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return a.scheme == b.scheme && lower(a.host) == lower(b.host) && a.port == b.port;
}

Result<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  auto base_url = boost::urls::parse_absolute_uri(base);
  auto ref = boost::urls::parse_uri_reference(reference);
  // The text holds no URL, so a query cannot leak; callers add the place themselves.
  if (!base_url || !ref) return Error{"invalid redirect location"};
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(*base_url, *ref, resolved); !r) return Error{"invalid redirect location"};
  return std::string(resolved.buffer());
}

std::string without_query(std::string_view url) {
  // Cut at the first '?' or '#', which drops the query and fragment together.
  url = url.substr(0, url.find_first_of("?#"));
  // User info ("user:password@") may be a credential as well.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(url.find('/', authority), url.size());
  const auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace agent::net
