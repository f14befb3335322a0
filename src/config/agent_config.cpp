#include "config/agent_config.hpp"

#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "os/files.hpp"

namespace agent::config {
namespace {

constexpr const char* CONFIG_PATH = "config/default.yml";

void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& item : node) {
        out << YAML::Key;
        emit_node(out, item.first);
        out << YAML::Value;
        emit_node(out, item.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // A quoted scalar carries the non-specific tag "!": keep it a text.
      if (node.Tag() == "!") {
        out << YAML::DoubleQuoted << node.Scalar();
      } else {
        out << node.Scalar();
      }
      break;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

}  // namespace

std::optional<std::string> yaml_text(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

std::uint16_t http_port_from(const YAML::Node& node) {
  const auto text = yaml_text(node);
  if (!text) return DEFAULT_HTTP_PORT;
  long long value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || end != last || value < 1 || value > 65535) return DEFAULT_HTTP_PORT;
  return static_cast<std::uint16_t>(value);
}

std::string render_yaml(const YAML::Node& tree) {
  YAML::Emitter out;
  emit_node(out, tree);
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

AgentConfig AgentConfig::load() { return load_from(CONFIG_PATH); }

AgentConfig AgentConfig::load_from(const std::filesystem::path& path) {
  const auto text = os::read_whole_file(path);
  if (!text) fatal_error(coded_message(ErrorCode::ConfigMalformedOrMissing));
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(*text);
    if (documents.size() > 1) fatal_error(coded_message(ErrorCode::ConfigMalformedOrMissing));
    YAML::Node tree = documents.empty() ? YAML::Node(YAML::NodeType::Map) : documents.front();
    if (tree.IsNull()) tree = YAML::Node(YAML::NodeType::Map);
    if (!tree.IsMap()) fatal_error(coded_message(ErrorCode::ConfigMalformedOrMissing));
    return AgentConfig(path, tree);
  } catch (const YAML::Exception&) {
    fatal_error(coded_message(ErrorCode::ConfigMalformedOrMissing));
  }
}

std::optional<std::string> AgentConfig::text_key(const char* key) const { return yaml_text(tree_[key]); }

std::string AgentConfig::get_agent_id() const {
  auto value = text_key("agent_id");
  if (!value) fatal_error(coded_message(ErrorCode::ConfigMissingAgentId));
  return *value;
}

std::string AgentConfig::get_agent_secret() const {
  auto value = text_key("agent_secret");
  if (!value) fatal_error(coded_message(ErrorCode::ConfigMissingAgentSecret));
  return *value;
}

std::uint16_t AgentConfig::get_http_port() const { return http_port_from(tree_["http_port"]); }

std::optional<std::string> AgentConfig::get_device_name() const { return text_key("device_name"); }

void AgentConfig::set_device_name(const std::string& name) const {
  const std::string code = error_code(ErrorCode::ConfigMalformedOrMissing);
  // Work on a deep copy: this object keeps the tree it loaded.
  YAML::Node updated = YAML::Clone(tree_);
  if (!updated.IsMap()) fatal_error(fmt::format("{} - Could not deserialize config into map", code));
  YAML::Node value(name);
  value.SetTag("!");  // always a text, whatever the name looks like
  updated["device_name"] = value;

  std::string text;
  try {
    text = render_yaml(updated);
  } catch (const std::exception&) {
    fatal_error(fmt::format("{} - Could not serialize updated config", code));
  }
  // The file holds the secret: the new one gets the old one's permission bits from the start.
  struct stat current {};
  if (::stat(path_.c_str(), &current) != 0 ||
      !os::replace_file_atomically(path_, text, current.st_mode & 07777, true)) {
    fatal_error(fmt::format("{} - Failed to write updated config to file", code));
  }
}

}  // namespace agent::config
