// The redirect rule: which answers lead where, under each policy.
#include <gtest/gtest.h>

#include "net/redirects.hpp"

using agent::net::HttpRequest;
using agent::net::HttpResponse;
using agent::net::RedirectPolicy;
using boost::beast::http::verb;

namespace {

// One redirect case. `redirects_taken` is the number of hops already followed before this answer.
struct Case {
  const char* name;
  verb method;
  unsigned status;
  const char* location;  // nullptr: no Location header
  RedirectPolicy policy;
  int redirects_taken;
  // Expected: the next URL and method, or "" for the final answer, or an error starting with `refused`.
  const char* next_url;
  verb next_method;
  const char* refused;
};

const Case CASES[] = {
    {"not a redirect", verb::get, 200, "/elsewhere", RedirectPolicy::Any, 0, "", verb::get, nullptr},
    {"304 is no redirect", verb::get, 304, "/elsewhere", RedirectPolicy::Any, 0, "", verb::get, nullptr},
    {"redirect without Location", verb::get, 302, nullptr, RedirectPolicy::Any, 0, "", verb::get, nullptr},
    {"policy None returns it", verb::get, 302, "/next", RedirectPolicy::None, 0, "", verb::get, nullptr},
    {"relative location", verb::get, 302, "next?b=2", RedirectPolicy::SameOrigin, 0,
     "https://api.example/v1/next?b=2", verb::get, nullptr},
    {"absolute same origin", verb::get, 301, "https://API.example:443/x", RedirectPolicy::SameOrigin, 0,
     "https://API.example:443/x", verb::get, nullptr},
    {"other origin refused", verb::get, 302, "https://evil.example/x?token=t", RedirectPolicy::SameOrigin, 0, nullptr,
     verb::get, "redirect from https://api.example/v1/call to another origin (https://evil.example/x) refused"},
    {"other port refused", verb::get, 302, "https://api.example:8443/x", RedirectPolicy::SameOrigin, 0, nullptr,
     verb::get, "redirect from https://api.example/v1/call to another origin"},
    {"scheme downgrade refused", verb::get, 302, "http://api.example/x", RedirectPolicy::SameOrigin, 0, nullptr,
     verb::get, "redirect from https://api.example/v1/call to another origin"},
    {"other origin followed under Any", verb::get, 302, "http://other.example/x", RedirectPolicy::Any, 0,
     "http://other.example/x", verb::get, nullptr},
    {"unsupported scheme refused", verb::get, 302, "ftp://api.example/x", RedirectPolicy::Any, 0, nullptr, verb::get,
     "redirect from https://api.example/v1/call to an unsupported URL refused"},
    {"303 after POST becomes GET", verb::post, 303, "/done", RedirectPolicy::SameOrigin, 0,
     "https://api.example/done", verb::get, nullptr},
    {"303 after PUT becomes GET", verb::put, 303, "/done", RedirectPolicy::SameOrigin, 0, "https://api.example/done",
     verb::get, nullptr},
    {"302 after POST becomes GET", verb::post, 302, "/done", RedirectPolicy::SameOrigin, 0,
     "https://api.example/done", verb::get, nullptr},
    {"301 after PUT stays PUT", verb::put, 301, "/moved", RedirectPolicy::SameOrigin, 0, "https://api.example/moved",
     verb::put, nullptr},
    {"307 after POST stays POST", verb::post, 307, "/again", RedirectPolicy::SameOrigin, 0,
     "https://api.example/again", verb::post, nullptr},
    {"308 after POST stays POST", verb::post, 308, "/again", RedirectPolicy::SameOrigin, 0,
     "https://api.example/again", verb::post, nullptr},
    {"tenth redirect still followed", verb::get, 302, "/n", RedirectPolicy::Any, 9, "https://api.example/n", verb::get,
     nullptr},
    {"eleventh refused", verb::get, 302, "/n", RedirectPolicy::Any, 10, nullptr, verb::get,
     "too many redirects from https://api.example/v1/call"},
};

}  // namespace

// `next_hop` returns an error when the redirect is refused, an empty optional when the answer is
// final, and the next request otherwise. Each branch below checks one of these three results.
TEST(NextHop, FollowsOrRefusesAsTheRuleSays) {
  for (const auto& c : CASES) {
    HttpRequest request;
    request.method = c.method;
    request.url = "https://api.example/v1/call?secret=s";
    // Content-Type first and Agent-Id last, so the checks below can test by position which headers
    // survived.
    request.headers = {{"Content-Type", "application/json"}, {"Agent-Id", "a"}};
    if (c.method == verb::post || c.method == verb::put) request.body = "{}";
    HttpResponse response;
    response.status = c.status;
    // The header is stored under a lower-case name.
    if (c.location) response.headers = {{"location", c.location}};

    const auto hop = agent::net::next_hop(request, response, c.policy, c.redirects_taken);
    if (c.refused) {
      ASSERT_FALSE(hop) << c.name;
      // `rfind(prefix, 0) == 0` is a prefix test: the error must begin with the expected text.
      EXPECT_EQ(hop.error().message.rfind(c.refused, 0), 0u) << c.name << ": " << hop.error().message;
      // No error text may carry the original query, which holds "secret".
      EXPECT_EQ(hop.error().message.find("secret"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(hop) << c.name << ": " << hop.error().message;
    // An empty expected URL means the answer is final and must not be followed.
    if (std::string(c.next_url).empty()) {
      EXPECT_FALSE(*hop) << c.name;
      continue;
    }
    ASSERT_TRUE(*hop) << c.name;
    const HttpRequest& next = **hop;
    EXPECT_EQ(next.url, c.next_url) << c.name;
    EXPECT_EQ(next.method, c.next_method) << c.name;
    // When the method turns into GET, both the body and Content-Type are dropped. When the method
    // is kept, both must stay. Agent-Id stays last in every followed case.
    const bool became_get = c.next_method == verb::get && c.method != verb::get;
    EXPECT_EQ(next.body.has_value(), request.body.has_value() && !became_get) << c.name;
    const bool kept_type = !next.headers.empty() && next.headers.front().first == "Content-Type";
    EXPECT_EQ(kept_type, !became_get) << c.name;
    EXPECT_EQ(next.headers.back(), (std::pair<std::string, std::string>{"Agent-Id", "a"})) << c.name;
  }
}
