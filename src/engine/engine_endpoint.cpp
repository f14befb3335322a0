#include "engine/engine_endpoint.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

namespace agent::engine {

Result<EngineEndpoint> parse_engine_endpoint(const char* docker_host) {
  const std::string_view value = docker_host == nullptr ? std::string_view() : std::string_view(docker_host);
  if (value.empty()) return EngineEndpoint{EngineEndpoint::Kind::Unix, std::string(DEFAULT_ENGINE_SOCKET), {}, {}};
  if (value.starts_with("unix://")) {
    const std::string_view path = value.substr(7);
    if (path.empty()) return Error{"DOCKER_HOST names no socket path"};
    return EngineEndpoint{EngineEndpoint::Kind::Unix, std::string(path), {}, {}};
  }
  if (value.starts_with("tcp://")) {
    std::string_view authority = value.substr(6);
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
    // The last colon separates the port, so "[::1]:2375" splits into "[::1]" and "2375". An empty
    // host or empty port is refused.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) {
      return Error{fmt::format("DOCKER_HOST {} needs a host and a port", value)};
    }
    std::string host(authority.substr(0, colon));
    // Brackets around an IPv6 host are removed, so "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return EngineEndpoint{EngineEndpoint::Kind::Tcp, {}, std::move(host), std::string(authority.substr(colon + 1))};
  }
  return Error{fmt::format("unsupported DOCKER_HOST {}: expected unix:// or tcp://", value)};
}

Result<EngineEndpoint> local_engine_endpoint() {
  auto endpoint = parse_engine_endpoint(std::getenv("DOCKER_HOST"));
  if (!endpoint) return endpoint;
  if (endpoint->kind == EngineEndpoint::Kind::Unix) {
    struct stat st {};
    // stat checks only that something exists at the path, not what kind of file it is.
    if (::stat(endpoint->path.c_str(), &st) != 0) {
      return Error{fmt::format("container engine socket {} not found", endpoint->path)};
    }
  }
  return endpoint;
}

}  // namespace agent::engine
