#include "engine/docker_manager.hpp"
#include "engine/engine_endpoint.hpp"

namespace agent::engine {
namespace {

// The endpoint is a parameter so that it lives in the coroutine frame.
boost::asio::awaitable<Result<net::HttpResponse>> send_to(EngineEndpoint endpoint, EngineRequest request) {
  co_return co_await engine_request(endpoint, std::move(request), ENGINE_REQUEST_TIMEOUT);
}

}  // namespace

Result<DockerManager> DockerManager::connect_local() {
  auto endpoint = local_engine_endpoint();
  if (!endpoint) return Error{endpoint.error()};
  return DockerManager([endpoint = std::move(*endpoint)](EngineRequest request) {
    return send_to(endpoint, std::move(request));
  });
}

}  // namespace agent::engine
