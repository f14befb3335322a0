#include "engine/engine_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/http_exchange.hpp"
#include "net/resolve.hpp"
#include "net/http_client.hpp"

namespace agent::engine {

using namespace net;

asio::awaitable<Result<HttpResponse>> engine_request(const engine::EngineEndpoint& endpoint, EngineRequest request,
                                                     std::chrono::steady_clock::duration timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  // A stream's timer handlers and its operations must not run on two threads at once.
  const auto executor = asio::make_strand(co_await asio::this_coro::executor);
  const auto message = make_request(request.method, request.target, "localhost", request.headers, request.body);

  if (endpoint.kind == engine::EngineEndpoint::Kind::Unix) {
    const std::string describe = fmt::format("the container engine at {}", endpoint.path);
    beast::basic_stream<asio::local::stream_protocol> stream(executor);
    stream.expires_at(deadline);
    if (auto [ec] = co_await stream.async_connect(asio::local::stream_protocol::endpoint(endpoint.path),
                                                  awaitable_tuple);
        ec) {
      co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
    }
    co_return co_await write_and_read(stream, message, deadline, 64 * 1024 * 1024, describe);
  }

  const std::string describe = fmt::format("the container engine at {}:{}", endpoint.host, endpoint.port);
  auto endpoints = co_await resolve(endpoint.host, endpoint.port, deadline, describe);
  if (!endpoints) co_return Error{endpoints.error()};
  beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  if (auto [ec, ep] = co_await stream.async_connect(*endpoints, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
  }
  co_return co_await write_and_read(stream, message, deadline, 64 * 1024 * 1024, describe);
}

}  // namespace agent::engine
