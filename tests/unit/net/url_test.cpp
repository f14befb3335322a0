/*
 * Checks URL parsing and the helpers built on it. `parse_url` splits a URL into host, port, target
 * and Host header: the port defaults to 443 for https/wss and 80 for http/ws, the target defaults
 * to "/", and the port appears in the Host header only when written. `without_query` and parse
 * errors keep the query, fragment and user info out of any text. `same_origin` and
 * `resolve_reference` give the origin and redirect rules used by the redirect code.
 */
#include <gtest/gtest.h>

#include "net/url.hpp"

using namespace agent::net;

// An IPv6 host is stored without brackets, but the Host header restores them with the port, e.g.
// "[::1]:9000". A percent-escaped query is kept verbatim in the target.
TEST(Url, ParsesSchemesPortsAndTargets) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"https://api.example", "api.example", "443", "/", "api.example"},
      {"https://api.example:8443/a/b?x=1", "api.example", "8443", "/a/b?x=1", "api.example:8443"},
      {"http://10.0.0.1/p", "10.0.0.1", "80", "/p", "10.0.0.1"},
      {"wss://broker.example/ws/v2/consumer/t/s?token=a%2Bb", "broker.example", "443",
       "/ws/v2/consumer/t/s?token=a%2Bb", "broker.example"},
      {"ws://[::1]:9000/x", "::1", "9000", "/x", "[::1]:9000"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header(), c.host_header);
  }
  // Rejected: a scheme other than http, https, ws or wss, an empty host, text with no scheme, a
  // relative path, and a URL with user info.
  for (const char* bad : {"ftp://x/", "https://", "not a url", "/relative", "https://user:pw@host/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// The fragment is cut even when a "?" follows it. Input that is only a query gives "". User info
// is removed while an "@" in the path is kept. With two "@" in the authority, everything up to the
// last one is dropped.
TEST(Url, ErrorTextsAndRedactionNeverShowTheQuery) {
  EXPECT_EQ(without_query("wss://b.example/t/s?token=secret"), "wss://b.example/t/s");
  EXPECT_EQ(without_query("https://a.example/p#frag?x"), "https://a.example/p");
  EXPECT_EQ(without_query("?token=only"), "");
  EXPECT_EQ(without_query("https://user:pw@a.example:8443/p@q?x=1"), "https://a.example:8443/p@q");
  EXPECT_EQ(without_query("https://a@b@a.example"), "https://a.example");
  // The error for an unsupported URL must not echo the query either.
  const auto bad = parse_url("ftp://x/?token=secret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("secret"), std::string::npos);
}

// Same origin means the same scheme, the same host ignoring case, and the same port with defaults
// filled in. A reference starting with "/" replaces the whole path, a bare relative one replaces
// the last segment, and an absolute URL replaces everything.
TEST(Url, OriginsAndRedirectTargets) {
  const auto a = *parse_url("https://api.example/agent/authenticate");
  EXPECT_TRUE(same_origin(a, *parse_url("https://API.example:443/other")));
  EXPECT_FALSE(same_origin(a, *parse_url("http://api.example/agent")));
  EXPECT_FALSE(same_origin(a, *parse_url("https://api.example:8443/agent")));
  EXPECT_FALSE(same_origin(a, *parse_url("https://evil.example/agent")));
  EXPECT_EQ(*resolve_reference("https://api.example/a/b", "/c"), "https://api.example/c");
  EXPECT_EQ(*resolve_reference("https://api.example/a/b", "c?d=1"), "https://api.example/a/c?d=1");
  EXPECT_EQ(*resolve_reference("https://api.example/a", "https://other.example/x"), "https://other.example/x");
}
