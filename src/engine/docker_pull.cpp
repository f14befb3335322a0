/*
 * Pulls images through the engine's image-create request. create_image builds the request, adding
 * a registry auth header when credentials are given, and checks the progress stream in the answer
 * body. logged_pull wraps that with logging of the attempt and its outcome. pull_image builds the
 * credentials and the full reference from a registry host and an image name, while the
 * reference-based entry points choose between an authenticated and an anonymous pull.
 */
#include "engine/docker_manager.hpp"
#include "engine/engine_paths.hpp"
#include "engine/raw_pull.hpp"
#include "engine/raw_pull_response.hpp"
#include "core/logger.hpp"

namespace agent::engine {
namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<Result<Ok>> DockerManager::create_image(const std::string& reference,
                                                              const std::optional<RegistryCredentials>& credentials) {
  // The progress stream lasts as long as the pull: the request bound applies to each silence.
  EngineRequest request{http::verb::post, image_create_target(reference), {}, std::string(), true};
  // Without credentials no auth header is sent. If the credentials cannot be encoded, the pull
  // ends before any request is made.
  if (credentials) {
    auto auth = registry_auth_header(*credentials);
    if (!auth) co_return std::move(auth).error();
    request.headers.emplace_back("X-Registry-Auth", std::move(*auth));
  }
  auto response = co_await send(std::move(request));
  if (!response) co_return std::move(response).error();
  // A success status alone does not settle the pull: the body holds the whole progress stream, and
  // the result comes from checking it.
  co_return check_pull_stream(response->body);
}

asio::awaitable<Result<Ok>> DockerManager::logged_pull(std::string shown, std::string reference,
                                                             std::optional<RegistryCredentials> credentials) {
  log::info("Attempting to pull image: {}", shown);
  auto pulled = co_await create_image(reference, credentials);
  if (pulled) {
    log::info("Successfully pulled image: {}", shown);
  } else if (pulled.error().status != 0) {
    log::error("Failed to pull image: {}. Server responded with status code {}: {}", shown, pulled.error().status,
               pulled.error().detail);
  } else {
    log::error("Unexpected error while pulling image {}: {}", shown, pulled.error());
  }
  co_return pulled;
}

asio::awaitable<Result<Ok>> DockerManager::pull_image(std::string image_name, std::string registry_host,
                                                            std::string username, std::string password) {
  RegistryCredentials credentials;
  credentials.username = std::move(username);
  credentials.password = std::move(password);
  credentials.serveraddress = registry_host;
  // The reference is plain concatenation, so the host must carry its own separator: host "reg/"
  // and image "app:1" give "reg/app:1". The logs show only the image name.
  std::string reference = registry_host + image_name;
  // Arguments of co_await are named: g++ 12 may destroy temporaries there twice.
  std::optional<RegistryCredentials> present(std::move(credentials));
  co_return co_await logged_pull(std::move(image_name), std::move(reference), std::move(present));
}

asio::awaitable<Result<Ok>> DockerManager::pull_image_reference(std::string reference,
                                                                      std::optional<RegistryCredentials> credentials) {
  if (credentials) co_return co_await pull_image_reference_with_registry_auth(std::move(reference), std::move(*credentials));
  co_return co_await pull_image_reference_with_engine_client(std::move(reference));
}

asio::awaitable<Result<Ok>> DockerManager::pull_image_reference_with_engine_client(std::string reference) {
  std::string shown = reference;
  std::optional<RegistryCredentials> anonymous;
  co_return co_await logged_pull(std::move(shown), std::move(reference), std::move(anonymous));
}

asio::awaitable<Result<Ok>> DockerManager::prewarm_local_docker_cache() { co_return Ok{}; }

}  // namespace agent::engine
