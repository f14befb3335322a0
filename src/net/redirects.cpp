/*
 * Turns a response into the next request to send, with no socket involved. `next_hop` ends the
 * chain for a final answer and refuses too many hops, a target that is not http(s) and, under
 * SameOrigin, a change of origin. It also rewrites the method and body the way browsers do.
 */
#include "net/redirects.hpp"

#include <boost/beast/core/string.hpp>

#include <fmt/format.h>

#include "net/url.hpp"

namespace agent::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Names match without regard to case; when a header repeats, the first one wins.
std::optional<std::string> header_value(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

// A URL that failed to parse counts as not http.
bool is_http(const Result<ParsedUrl>& url) { return url && (url->scheme == "http" || url->scheme == "https"); }

}  // namespace

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::optional<HttpRequest>> next_hop(const HttpRequest& request, const HttpResponse& response,
                                            RedirectPolicy policy, int redirects_taken) {
  if (policy == RedirectPolicy::None || !is_redirect(response.status)) return std::optional<HttpRequest>();
  const auto location = header_value(response, "Location");
  // A redirect status without Location is treated as the final answer, not as an error.
  if (!location) return std::optional<HttpRequest>();
  const std::string describe = without_query(request.url);
  // With MAX_REDIRECTS 10, `redirects_taken` 0 to 9 may continue, so the eleventh redirect is
  // refused.
  if (redirects_taken >= MAX_REDIRECTS) return Error{fmt::format("too many redirects from {}", describe)};
  auto next = resolve_reference(request.url, *location);
  if (!next) return Error{fmt::format("{} from {}", next.error().message, describe)};
  const auto from = parse_url(request.url);
  const auto to = parse_url(*next);
  // parse_url also accepts ws and wss and refuses user info, so a Location with credentials is
  // refused here as well.
  if (!is_http(from) || !is_http(to)) return Error{fmt::format("redirect from {} to an unsupported URL refused", describe)};
  if (policy == RedirectPolicy::SameOrigin && !same_origin(*from, *to)) {
    return Error{fmt::format("redirect from {} to another origin ({}) refused", describe, without_query(*next))};
  }
  // The copy keeps the method, body and headers, as 307 and 308 require.
  HttpRequest hop = request;
  hop.url = std::move(*next);
  // As browsers do: 303, and 301/302 after a POST, continue as GET without the body.
  if (response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == http::verb::post)) {
    hop.method = http::verb::get;
    hop.method_name.clear();
    hop.body.reset();
    // The body is gone, so the headers that described it go with it.
    std::erase_if(hop.headers, [](const auto& h) {
      return beast::iequals(h.first, "Content-Type") || beast::iequals(h.first, "Content-Length");
    });
  }
  return std::optional<HttpRequest>(std::move(hop));
}

}  // namespace agent::net
