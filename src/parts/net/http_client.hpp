#pragma once
// HTTP/1.1 client: one request on a fresh connection. https URLs use TLS 1.2 or newer with
// the peer's certificate and host name verified against the default trust store
// (SSL_CERT_FILE / SSL_CERT_DIR honoured). The engine variant speaks to the container
// engine over its Unix socket or TCP address.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parts/deploy/engine_endpoint.hpp"
#include "parts/result.hpp"

namespace parts::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;  // absolute http:// or https:// URL
  Headers headers;  // sent in this order after Host
  std::optional<std::string> body;
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;  // as received
  std::string body;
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
};

// A transport failure (no reply) is a Failure whose text never holds the URL's query.
boost::asio::awaitable<Result<HttpResponse>> http_request(HttpRequest request, HttpOptions options = {});

struct EngineRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;  // origin-form, e.g. "/v1.53/containers/json?all=true"
  Headers headers;
  std::optional<std::string> body;
};

// One request to the container engine; the reply body is read whole (chunked decoded).
boost::asio::awaitable<Result<HttpResponse>> engine_request(const deploy::EngineEndpoint& endpoint,
                                                            EngineRequest request,
                                                            std::chrono::steady_clock::duration timeout);

}  // namespace parts::net
