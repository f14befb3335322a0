#pragma once
// The values an HTTP exchange is made of: the request, the answer and the client's options.
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;  // absolute http:// or https:// URL
  Headers headers;  // sent in this order after Host
  std::optional<std::string> body;
  // Sent as the method instead of `method` when not empty: for extension methods.
  std::string method_name;
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;  // as received
  std::string body;
  // Why the body could not be read after the head; only with HttpOptions::keep_head_on_body_failure.
  std::optional<std::string> body_failure;
  // With `body_failure`: the body was longer than HttpOptions::body_limit (announced or read), and
  // reading stopped there.
  bool body_over_limit = false;
};

enum class RedirectPolicy {
  // Follow only to the same scheme, host and port: for calls that carry the agent's identity.
  SameOrigin,
  // Follow to any http(s) URL.
  Any,
  // Return the 3xx answer as it is.
  None,
};

struct HttpOptions {
  // Bounds the whole exchange: name lookup, connect, TLS handshake, request and reply,
  // redirects included.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  RedirectPolicy redirects = RedirectPolicy::SameOrigin;
  std::size_t body_limit = 64 * 1024 * 1024;
  // Reserve `body_limit` for a body whose length the head does not announce: pages are taken only
  // as the body fills them, so a body that runs up to the limit costs the limit once instead of
  // the copies of a growing buffer. For callers that read bodies up to a small limit.
  bool reserve_body_limit = false;
  // A body that cannot be read after a good head (a Content-Length above `body_limit` included):
  // the head with `body_failure` set, not a failure.
  bool keep_head_on_body_failure = false;
};

}  // namespace agent::net
