#pragma once
// The authenticated image pull written by hand to the engine's Unix socket, with the
// credentials in the X-Registry-Auth header. Connecting, writing and each silence of the answer
// are bounded (ENGINE_REQUEST_TIMEOUT); the answer is capped at ENGINE_BODY_LIMIT.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "engine/engine_client.hpp"
#include "engine/engine_errors.hpp"
#include "engine/registry_credentials.hpp"
#include "core/result.hpp"

namespace agent::engine {

// Always the default socket: DOCKER_HOST does not apply to this pull.
boost::asio::awaitable<Result<Ok>> pull_image_reference_with_registry_auth(std::string reference,
                                                                                RegistryCredentials credentials);

// The same pull through the Unix socket at `socket_path`, each wait bounded by `bound`.
boost::asio::awaitable<Result<Ok>> pull_image_reference_over_socket(
    std::string socket_path, std::string reference, RegistryCredentials credentials,
    std::chrono::steady_clock::duration bound = ENGINE_REQUEST_TIMEOUT);

}  // namespace agent::engine
