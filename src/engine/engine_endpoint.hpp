#pragma once
// Where the local container engine listens: DOCKER_HOST ("unix://PATH" or "tcp://HOST:PORT"),
// else the Unix socket /var/run/docker.sock.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::engine {

inline constexpr std::string_view DEFAULT_ENGINE_SOCKET = "/var/run/docker.sock";

struct EngineEndpoint {
  enum class Kind { Unix, Tcp };
  Kind kind = Kind::Unix;
  std::string path;  // Unix socket path
  std::string host;  // TCP host
  std::string port;  // TCP port
};

// Parses a DOCKER_HOST value; an empty or absent value means the default socket.
Result<EngineEndpoint> parse_engine_endpoint(const char* docker_host);
// The endpoint from the environment, checked the way a new engine client checks it:
// a Unix socket file must exist. Sends nothing to the engine.
Result<EngineEndpoint> local_engine_endpoint();

}  // namespace agent::engine
