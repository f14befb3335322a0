#pragma once
// Requests to the local container engine over its Unix socket or TCP address.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "core/result.hpp"
#include "engine/engine_endpoint.hpp"
#include "engine/engine_request.hpp"
#include "net/http_message.hpp"

namespace agent::engine {

// One request to the container engine; the reply body is read whole (chunked decoded) and
// `timeout` bounds the whole exchange, or for a streamed answer the head and each silence.
boost::asio::awaitable<Result<net::HttpResponse>> engine_request(const EngineEndpoint& endpoint,
                                                                 EngineRequest request,
                                                                 std::chrono::steady_clock::duration timeout);

}  // namespace agent::engine
