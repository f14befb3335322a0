#pragma once
// HTTP/1.1 client. https URLs use TLS 1.2 or newer with the peer's certificate and host name
// verified against the default trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured).
// Connections are kept alive for the next request to the same origin: at most two idle ones
// per origin, dropped after 50 s idle (looked at whenever a connection is taken or given back)
// or when the server says `Connection: close`. A request whose kept connection fails before
// any byte of the answer arrived is sent once more on a fresh connection; a fresh TLS
// connection offers the origin's last session for resumption.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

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

// A transport failure (no reply) is a Error whose text never holds the URL's query.
boost::asio::awaitable<Result<HttpResponse>> http_request(HttpRequest request, HttpOptions options = {});

}  // namespace agent::net
