#pragma once
// The redirect rule of the HTTP client, apart from any socket.
#include <optional>

#include "core/result.hpp"
#include "net/http_message.hpp"

namespace agent::net {

inline constexpr int MAX_REDIRECTS = 10;

// True for the statuses that redirect: 301, 302, 303, 307 and 308.
bool is_redirect(unsigned status);

// What `response` to `request` leads to after `redirects_taken` redirects under `policy`: the
// next request to send, none when the response is the final answer, or the reason the
// redirect is refused. Error texts never hold a URL's query.
Result<std::optional<HttpRequest>> next_hop(const HttpRequest& request, const HttpResponse& response,
                                            RedirectPolicy policy, int redirects_taken);

}  // namespace agent::net
