#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/engine_endpoint.hpp"

namespace parts::deploy {
namespace {

// The endpoint is a parameter so that it lives in the coroutine frame.
boost::asio::awaitable<Result<net::HttpResponse>> send_to(EngineEndpoint endpoint, net::EngineRequest request) {
  co_return co_await net::engine_request(endpoint, std::move(request), ENGINE_REQUEST_TIMEOUT);
}

}  // namespace

Result<DockerManager> DockerManager::connect_local() {
  auto endpoint = local_engine_endpoint();
  if (!endpoint) return Failure{endpoint.error()};
  return DockerManager([endpoint = std::move(*endpoint)](net::EngineRequest request) {
    return send_to(endpoint, std::move(request));
  });
}

}  // namespace parts::deploy
