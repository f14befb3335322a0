#pragma once
// The agent's configuration, read afresh from config/default.yml (relative to the
// working directory) by every construction. Every failure is fatal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

namespace agent::config {

inline constexpr std::uint16_t DEFAULT_HTTP_PORT = 8523;

class AgentConfig {
 public:
  // Reads config/default.yml; a missing, unreadable or invalid file ends the process (PLV-E10007).
  static AgentConfig load();
  static AgentConfig load_from(const std::filesystem::path& path);

  std::string get_agent_id() const;      // absent: fatal PLV-E10008
  std::string get_agent_secret() const;  // absent: fatal PLV-E10009
  std::uint16_t get_http_port() const;   // 1..65535, else 8523
  std::optional<std::string> get_device_name() const;

  // Rewrites the file with device_name set, keeping every other key; the file is replaced
  // atomically, so concurrent readers see the old or the new file whole. This object keeps
  // its old tree.
  void set_device_name(const std::string& name) const;

 private:
  AgentConfig(std::filesystem::path path, YAML::Node tree) : path_(std::move(path)), tree_(std::move(tree)) {}
  std::optional<std::string> text_key(const char* key) const;

  std::filesystem::path path_;
  YAML::Node tree_;
};

// The tree of a configuration file's text: one YAML mapping (no document, or a null one, is
// an empty mapping); none when the text is not YAML, holds more documents or another value.
std::optional<YAML::Node> parse_config_tree(const std::string& text);
// Text form of a YAML value as the agent reads text keys: scalars as written;
// null, mappings and lists count as absent.
std::optional<std::string> yaml_text(const YAML::Node& node);
// The port rule: an integer (or decimal text) from 1 to 65535, else 8523.
std::uint16_t http_port_from(const YAML::Node& node);
// A copy of a configuration tree with device_name set to `name`, always as a text.
YAML::Node with_device_name(const YAML::Node& tree, const std::string& name);
// Renders a tree as YAML text that reads back to the same values: scalars that were quoted
// stay quoted, so texts never turn into numbers, booleans or null; aliases are written out in
// full. Throws when a key or a value is not UTF-8 (a YAML text can't hold it as it is), when a
// value contains itself, or when aliases expand the tree beyond 100 000 nodes; throws
// RenderedTextDiffers when the text it made would read back to other values (a writer's gap:
// nothing is written rather than a changed value).
std::string render_yaml(const YAML::Node& tree);
struct RenderedTextDiffers : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace agent::config
