/*
 * Tests the pure forwarding rules: building target URLs, checking and uppercasing methods,
 * filtering request and response headers, helpers for log lines, the body size limit implied by
 * the response envelope, and removing the broker URL from error messages.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "tunnel/forward_rules.hpp"
#include "tunnel/messages.hpp"

using namespace agent::tunnel;

TEST(ForwardRules, TargetUrlJoinsBaseAndPathAsTheyStand) {
  // The base's trailing slashes are dropped and the path is appended unchanged; there is no slash
  // added or merged between them ("/base/" + "rel" gives "/baserel").
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h:8080", "/a?b=1", "http://h:8080/a?b=1"},
      {"http://h:8080//", "/a", "http://h:8080/a"},
      {"http://h/base/", "rel", "http://h/baserel"},
      {"http://h", "", "http://h"},
      {"http://h/", "//x", "http://h//x"},
  };
  for (const auto& [base, path, expected] : cases) EXPECT_EQ(target_url(base, path), expected) << base << " + " << path;
}

TEST(ForwardRules, MethodIsUpperCasedTokenOrNone) {
  // Uppercased when it is a nonempty token (the hyphen is allowed); a space, CR/LF or parentheses
  // give no method.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"get", "GET"},       {"Post", "POST"}, {"purge", "PURGE"}, {"m-search", "M-SEARCH"},
      {"", std::nullopt},   {"GE T", std::nullopt}, {"GET\r\n", std::nullopt}, {"(GET)", std::nullopt},
  };
  for (const auto& [method, expected] : cases) EXPECT_EQ(request_method(method), expected) << method;
}

TEST(ForwardRules, RequestHeadersDropHopByHopOnesAndRefuseInjection) {
  // HOST, Connection, keep-alive and Transfer-Encoding are dropped whatever their case; the rest
  // keep their name case, order and value, tab included.
  const auto kept = forwarded_request_headers({{"HOST", "x"},
                                               {"Connection", "close"},
                                               {"keep-alive", "1"},
                                               {"Transfer-Encoding", "chunked"},
                                               {"X-Case", "Value\tAs-Is"},
                                               {"authorization", "Bearer t"}});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, (HeaderList{{"X-Case", "Value\tAs-Is"}, {"authorization", "Bearer t"}}));
  for (const auto& [name, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {"X-A", "1\r\nEvil: yes"}, {"Bad Name", "1"}, {"", "1"}, {"X-B", std::string("a\0b", 3)}}) {
    EXPECT_FALSE(forwarded_request_headers({{name, value}})) << name;
  }
}

TEST(ForwardRules, ResponseKeepsVisibleHeadersGroupedByNameInLowerCase) {
  const HeaderList received = {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"},
                               {"X-Bin", "caf\xc3\xa9"},  {"X-Tab", "a\tb"},             {"X-Ctl", "a\x01"}};
  // Names are lowercased and grouped in order of first appearance. A value with non-ASCII bytes or
  // a control character other than tab is dropped.
  const auto response = forwarded_response("r", 200, received);
  EXPECT_EQ(response.header_pairs,
            (HeaderList{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-type", "text/plain"}, {"x-tab", "a\tb"}}));
  // The map keeps one value per name, the last one (b=2).
  EXPECT_EQ(response.headers, (std::map<std::string, std::string>{
                                  {"set-cookie", "b=2"}, {"content-type", "text/plain"}, {"x-tab", "a\tb"}}));
  EXPECT_EQ(response.body, std::nullopt);  // the body stays raw until it is wrapped

  EXPECT_EQ(forwarded_response("r", 204, {}).header_pairs, HeaderList{});
}

TEST(ForwardRules, LogLineHelpers) {
  // The megabytes are in units of 1048576 with one decimal: 31457280 is exactly 30.0, and 1000001
  // (about 0.95) rounds to 1.0.
  EXPECT_EQ(describe_large_message(1'000'001), "1000001 bytes, 1.0MB");
  EXPECT_EQ(describe_large_message(31'457'280), "31457280 bytes, 30.0MB");
  const std::string receipt(500, 'r');
  EXPECT_EQ(receipt_excerpt(receipt), receipt.substr(0, 120));
  const std::string multibyte = std::string(119, 'a') + "\xc3\xa9" + "tail";
  // The first 120 bytes would split the two-byte é at bytes 119–120, so the excerpt stops before
  // it, at 119.
  EXPECT_EQ(receipt_excerpt(multibyte), std::string(119, 'a'));
  EXPECT_EQ(receipt_excerpt("short"), "short");
}

TEST(ForwardRules, BodyLimitIsTheLargestBodyAnyAnswerCanCarry) {
  // About nine sixteenths of the envelope limit: the body is base64-coded twice.
  const std::size_t limit = forward_body_limit();
  EXPECT_LE(limit, RESPONSE_SIZE_LIMIT / 16 * 9);
  EXPECT_GT(limit, RESPONSE_SIZE_LIMIT / 16 * 9 - 100);
  // The smallest response, with an empty id, no headers and an empty receipt, shows the limit is
  // exact: one body byte more no longer fits.
  const TunnelResponse least{"", 100, {}, HeaderList{}, std::nullopt};
  EXPECT_LE(wrapped_response_size(least, limit, ""), RESPONSE_SIZE_LIMIT);
  EXPECT_GT(wrapped_response_size(least, limit + 1, ""), RESPONSE_SIZE_LIMIT);
}

TEST(ForwardRules, ConnectFailuresLoseTheUrl) {
  // Both the full URL and its part before the query are replaced by "the broker", each time they
  // occur.
  const std::string url = "wss://broker.example/ulvanto-requests-a1/agent-a1?token=t0k&subscriptionType=Failover";
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {"error connecting to wss://broker.example/ulvanto-requests-a1/agent-a1: Connection refused",
       "error connecting to the broker: Connection refused"},
      {"error opening " + url + ": 403 twice " + url, "error opening the broker: 403 twice the broker"},
      {"WebSocket write timed out", "WebSocket write timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_url(c.message, url), c.shown);
}
