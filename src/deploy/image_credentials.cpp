/*
 * Turns an external image source from the manifest into registry credentials for the container
 * engine, chosen by the provider name. For Amazon ECR it checks four required fields and the
 * region, fetches a token, base64-decodes it and splits it into a username and password. Azure
 * uses the client id and secret. Docker Hub and custom registries use a username and access token,
 * and give no credentials at all when none are given. A missing or empty field yields an error
 * naming its manifest path, and an unknown provider is an error.
 */
#include "deploy/image_credentials.hpp"

#include <fmt/format.h>

#include "deploy/ecr.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace agent::deploy {
namespace {

// Sets only these three fields; every other field keeps its default.
engine::RegistryCredentials user_and_password(std::string username, std::string password,
                                              std::string server_address) {
  engine::RegistryCredentials credentials;
  credentials.username = std::move(username);
  credentials.password = std::move(password);
  credentials.serveraddress = std::move(server_address);
  return credentials;
}

}  // namespace

Result<std::string> require_string(const std::optional<std::string>& value, std::string_view path) {
  // An empty string counts as missing. Example: "" for the region gives
  // "imageSource.credentials.region is required.", the same as an absent field.
  if (!value || value->empty()) return Error{fmt::format("{} is required.", path)};
  return *value;
}

Result<UserAndPassword> decode_authorization_token(std::string_view token) {
  auto decoded = text::base64_decode(token);
  if (!decoded) return Error{"Amazon ECR returned an invalid authorization token."};
  // UTF-8 is checked after decoding and before the text is split.
  if (text::utf8_error(*decoded)) return Error{"Amazon ECR authorization token was not valid UTF-8."};
  // Splits at the first colon. Example: "user:pa:ss" gives "user" and "pa:ss", so a password may
  // contain colons.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return Error{"Amazon ECR authorization token was not in username:password format."};
  UserAndPassword parts{decoded->substr(0, colon), decoded->substr(colon + 1)};
  if (parts.username.empty() || parts.password.empty()) {
    return Error{"Amazon ECR authorization token included an empty username or password."};
  }
  return parts;
}

boost::asio::awaitable<Result<engine::RegistryCredentials>> ecr_credentials(ExternalContainerImageSource source) {
  // The fields are checked in the order account, region, key id, secret, and only the first
  // missing one is reported.
  if (!source.credentials) co_return Error{"imageSource.credentials is required for Amazon ECR."};
  const ExternalContainerImageCredentials& given = *source.credentials;
  auto account_id = require_string(given.aws_account_id, "imageSource.credentials.awsAccountId");
  if (!account_id) co_return std::move(account_id).error();
  auto region = require_string(given.region, "imageSource.credentials.region");
  if (!region) co_return std::move(region).error();
  auto access_key_id = require_string(given.aws_access_key_id, "imageSource.credentials.awsAccessKeyId");
  if (!access_key_id) co_return std::move(access_key_id).error();
  auto secret = require_string(given.aws_secret_access_key, "imageSource.credentials.awsSecretAccessKey");
  if (!secret) co_return std::move(secret).error();
  // The region becomes part of the service's host name.
  if (!is_host_label(*region)) co_return Error{"imageSource.credentials.region is not a valid AWS region name."};

  // The strings are moved out of results that are not read afterwards.
  EcrAuthorizationRequest request{std::move(*region), std::move(*account_id),
                                  AwsCredentials{std::move(*access_key_id), std::move(*secret)}};
  auto token = co_await get_authorization_token(std::move(request));
  if (!token) co_return std::move(token).error();
  auto parts = decode_authorization_token(*token);
  if (!parts) co_return std::move(parts).error();
  // The server address is source.registry_host, not the endpoint host the token came from.
  co_return user_and_password(std::move(parts->username), std::move(parts->password), std::move(source.registry_host));
}

Result<engine::RegistryCredentials> azure_credentials(const ExternalContainerImageSource& source) {
  if (!source.credentials) return Error{"imageSource.credentials is required for Azure Container Registry."};
  AGENT_TRY(client_id, require_string(source.credentials->client_id, "imageSource.credentials.clientId"));
  AGENT_TRY(client_secret, require_string(source.credentials->client_secret, "imageSource.credentials.clientSecret"));
  // The client id and secret serve directly as the username and password.
  return user_and_password(std::move(client_id), std::move(client_secret), source.registry_host);
}

Result<std::optional<engine::RegistryCredentials>> docker_compatible_credentials(
    const ExternalContainerImageSource& source) {
  // Unlike ECR and Azure, absent credentials are no error here; the result is then an empty
  // optional.
  if (!source.credentials) return std::optional<engine::RegistryCredentials>();
  AGENT_TRY(username, require_string(source.credentials->username, "imageSource.credentials.username"));
  AGENT_TRY(access_token, require_string(source.credentials->access_token, "imageSource.credentials.accessToken"));
  // Docker Hub always uses the fixed index address and ignores registry_host, while custom
  // registries use registry_host.
  std::string server_address =
      source.provider == "docker-hub" ? std::string(DOCKER_HUB_INDEX_ADDRESS) : source.registry_host;
  return std::optional<engine::RegistryCredentials>(
      user_and_password(std::move(username), std::move(access_token), std::move(server_address)));
}

boost::asio::awaitable<Result<std::optional<engine::RegistryCredentials>>> external_image_credentials(
    ExternalContainerImageSource source) {
  using Optional = std::optional<engine::RegistryCredentials>;
  // Provider names are compared exactly, so a name differing only in case falls through to the
  // unsupported error.
  if (source.provider == "amazon-ecr") {
    auto credentials = co_await ecr_credentials(std::move(source));
    if (!credentials) co_return std::move(credentials).error();
    co_return Optional(std::move(*credentials));
  }
  if (source.provider == "azure-container-registry") {
    auto credentials = azure_credentials(source);
    if (!credentials) co_return std::move(credentials).error();
    co_return Optional(std::move(*credentials));
  }
  if (source.provider == "docker-hub" || source.provider == "custom") co_return docker_compatible_credentials(source);
  // The unknown provider name is quoted in the error as given.
  co_return Error{fmt::format("Unsupported external container image provider '{}'.", source.provider)};
}

}  // namespace agent::deploy
