#pragma once
// Requests to the local container engine over its Unix socket or TCP address.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "engine/engine_endpoint.hpp"
#include "net/http_client.hpp"

namespace agent::engine {

struct EngineRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;  // origin-form, e.g. "/v1.53/containers/json?all=true"
  net::Headers headers;
  std::optional<std::string> body;
};

// One request to the container engine; the reply body is read whole (chunked decoded).
boost::asio::awaitable<Result<net::HttpResponse>> engine_request(const EngineEndpoint& endpoint,
                                                            EngineRequest request,
                                                            std::chrono::steady_clock::duration timeout);

}  // namespace agent::engine
