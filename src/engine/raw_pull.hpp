#pragma once
// The authenticated image pull written by hand to the engine's Unix socket, with the
// credentials in the X-Registry-Auth header. An engine that goes silent for RAW_PULL_SILENCE
// fails it; an answer larger than RAW_PULL_ANSWER_LIMIT fails it too.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

#include <string>
#include <string_view>

#include "engine/engine_errors.hpp"
#include "engine/registry_credentials.hpp"
#include "core/result.hpp"

namespace agent::engine {

inline constexpr std::chrono::seconds RAW_PULL_SILENCE{120};
inline constexpr std::size_t RAW_PULL_ANSWER_LIMIT = 64 * 1024 * 1024;

// Always the default socket: DOCKER_HOST does not apply to this pull.
boost::asio::awaitable<Result<Ok>> pull_image_reference_with_registry_auth(std::string reference,
                                                                                RegistryCredentials credentials);

// The same pull through the Unix socket at `socket_path`.
boost::asio::awaitable<Result<Ok>> pull_image_reference_over_socket(
    std::string socket_path, std::string reference, RegistryCredentials credentials,
    std::chrono::steady_clock::duration silence = RAW_PULL_SILENCE);

}  // namespace agent::engine
