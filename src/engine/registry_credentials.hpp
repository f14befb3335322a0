#pragma once
// Credentials for pulling an image from a registry; each field may be absent.
#include <optional>
#include <string>

namespace agent::engine {

struct RegistryCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> auth;
  std::optional<std::string> email;
  std::optional<std::string> serveraddress;
  std::optional<std::string> identitytoken;
  std::optional<std::string> registrytoken;
};

}  // namespace agent::engine
