#pragma once
// The "data" member of a "deploy:advise" command: what to deploy and how it shows on the
// device's app screen. Reading it checks only JSON types; the deployment judges the contents.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace agent::deploy {

// The cloud registry that holds a user-defined program's image.
struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;
};

// Name to value, in the order the cloud sent them.
using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

struct DeploymentManifestProgram {
  std::string id;  // container name, program folder, log channel and log positions key
  std::string name;
  std::optional<std::string> bundle_url;
  std::string image_name;
  EnvironmentVariables environment_variables;
};

struct ExternalContainerImageCredentials {
  std::optional<std::string> username;
  std::optional<std::string> access_token;
  std::optional<std::string> aws_account_id;
  std::optional<std::string> region;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

struct ExternalContainerImageSource {
  std::string provider;
  std::string registry_host;
  std::string repository_path;  // carried, unused
  std::string image_tag;        // carried, unused
  std::string image_reference;  // what is pulled and run
  std::optional<ExternalContainerImageCredentials> credentials;
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;
  std::optional<std::string> app_icon;
};

inline constexpr std::string_view EXTERNAL_CONTAINER_IMAGE = "external-container-image";

struct DeploymentManifest {
  std::optional<std::string> deployment_type;
  std::string device_name;
  std::string build_id;
  std::optional<DeploymentManifestRegistry> registry;
  DeploymentManifestProgram program;
  std::optional<ExternalContainerImageSource> image_source;
  DeploymentManifestAccessibility accessibility;

  bool is_external_image() const { return deployment_type == EXTERNAL_CONTAINER_IMAGE; }

  // Each record is a JSON object read member by member (unknown members ignored), or an
  // array of exactly its members in declaration order. Optional members may be null, except
  // environmentVariables, which must be an object of strings when present.
  static Result<DeploymentManifest> deserialize(const boost::json::value& value);
};

}  // namespace agent::deploy
