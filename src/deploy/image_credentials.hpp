#pragma once
// Registry credentials for an external image, per provider: Amazon ECR (a token obtained with
// the manifest's static keys), Azure Container Registry (client id and secret), Docker Hub and
// any other Docker-compatible registry (user name and access token). Error texts are whole
// sentences for the build log and never hold a secret.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "deploy/manifest.hpp"
#include "engine/registry_credentials.hpp"

namespace agent::deploy {

// The server address Docker clients use for Docker Hub.
inline constexpr std::string_view DOCKER_HUB_INDEX_ADDRESS = "https://index.docker.io/v1/";

// None: an anonymous pull.
boost::asio::awaitable<Result<std::optional<engine::RegistryCredentials>>> external_image_credentials(
    ExternalContainerImageSource source);

boost::asio::awaitable<Result<engine::RegistryCredentials>> ecr_credentials(ExternalContainerImageSource source);
Result<engine::RegistryCredentials> azure_credentials(const ExternalContainerImageSource& source);
Result<std::optional<engine::RegistryCredentials>> docker_compatible_credentials(
    const ExternalContainerImageSource& source);

// The text when present and not empty, else "{path} is required.".
Result<std::string> require_string(const std::optional<std::string>& value, std::string_view path);

struct UserAndPassword {
  std::string username;
  std::string password;
};
// An ECR token: standard base64 of "user:password".
Result<UserAndPassword> decode_authorization_token(std::string_view token);

}  // namespace agent::deploy
