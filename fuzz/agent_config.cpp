// The configuration file: its keys as the agent reads them, and the rewrite that sets the
// device name, which must read back to the same values (render_yaml checks that itself and
// refuses a rewrite that would change one).
#include "config/agent_config.hpp"
#include "fuzz_check.hpp"

#include <string>

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto tree = config::parse_config_tree(std::string(fuzz::as_text(data, size)));
  if (!tree) return 0;
  for (const char* key : {"agent_id", "agent_secret", "device_name"}) (void)config::yaml_text((*tree)[key]);
  (void)config::http_port_from((*tree)["http_port"]);

  const YAML::Node updated = config::with_device_name(*tree, "device: 1 # not a comment");
  std::string rendered;
  try {
    rendered = config::render_yaml(updated);
  } catch (const std::runtime_error&) {
    return 0;  // a tree that YAML text cannot hold, or not faithfully, is refused, never changed
  }
  const auto reread = config::parse_config_tree(rendered);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(config::yaml_text((*reread)["device_name"]) == "device: 1 # not a comment");
  return 0;
}
