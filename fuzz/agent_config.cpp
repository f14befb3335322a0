// The configuration file: its keys as the agent reads them, and the rewrite that sets the
// device name, which must read back to the same values.
#include "config/agent_config.hpp"
#include "fuzz_check.hpp"

#include <string>

using namespace agent;

namespace {

// The same values as the agent reads them: structure and scalar texts (a quoted and a plain
// scalar of the same text are the same value to a reader of texts).
bool same_values(const YAML::Node& a, const YAML::Node& b) {
  const bool a_null = a.IsNull() || !a.IsDefined();
  const bool b_null = b.IsNull() || !b.IsDefined();
  if (a_null || b_null) return a_null == b_null;
  if (a.Type() != b.Type()) return false;
  if (a.IsScalar()) return a.Scalar() == b.Scalar();
  if (a.size() != b.size()) return false;
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end(); ++left, ++right) {
    if (a.IsMap() ? !same_values(left->first, right->first) || !same_values(left->second, right->second)
                  : !same_values(*left, *right)) {
      return false;
    }
  }
  return true;
}

}  // namespace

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
    return 0;  // a tree that YAML text cannot hold is refused, never changed
  }
  const auto reread = config::parse_config_tree(rendered);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(same_values(updated, *reread));
  FUZZ_CHECK(config::yaml_text((*reread)["device_name"]) == "device: 1 # not a comment");
  return 0;
}
