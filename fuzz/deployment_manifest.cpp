// The deployment manifest of a "deploy:advise" command, and the registry credentials an
// external image's source leads to.
#include "deploy/manifest.hpp"
#include "deploy/image_credentials.hpp"
#include "fuzz_check.hpp"
#include "json/strict.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = json::parse_strict(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto manifest = deploy::DeploymentManifest::deserialize(*value);
  if (!manifest || !manifest->image_source) return 0;
  const deploy::ExternalContainerImageSource& source = *manifest->image_source;
  (void)deploy::azure_credentials(source);
  (void)deploy::docker_compatible_credentials(source);
  if (source.credentials) (void)deploy::require_string(source.credentials->access_token, "credentials.accessToken");
  return 0;
}
