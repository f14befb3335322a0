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

// Bound of every request to the engine (for a streamed answer, of its head and of each silence).
inline constexpr std::chrono::seconds ENGINE_REQUEST_TIMEOUT{120};
// Largest answer body read whole.
inline constexpr std::size_t ENGINE_BODY_LIMIT = 64 * 1024 * 1024;

struct EngineRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;  // origin-form, e.g. "/v1.53/containers/json?all=true"
  net::Headers headers;
  std::optional<std::string> body;
  // The answer is a stream that lasts as long as the engine works (an image pull's progress):
  // the time-out bounds the head and then each silence between two pieces of the body, not
  // the whole answer.
  bool streamed_answer = false;
};

// One request to the container engine; the reply body is read whole (chunked decoded) and
// `timeout` bounds the whole exchange, or for a streamed answer the head and each silence.
boost::asio::awaitable<Result<net::HttpResponse>> engine_request(const EngineEndpoint& endpoint,
                                                                 EngineRequest request,
                                                                 std::chrono::steady_clock::duration timeout);

}  // namespace agent::engine
