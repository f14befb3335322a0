#include "config/agent_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <yaml-cpp/eventhandler.h>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "os/files.hpp"
#include "text/utf8.hpp"

namespace agent::config {
namespace {

constexpr const char* CONFIG_PATH = "config/default.yml";

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A plain "--- x" or "... x" at the start of a line reads back as a document marker.
bool starts_like_document_marker(std::string_view text) {
  return text.starts_with("---") || text.starts_with("...");
}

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

// Writes a tree with every alias expanded in place, which keeps the values as the agent reads
// them. A collection that holds itself, or aliases that expand beyond MAX_RENDERED_NODES
// (each level can multiply the size), would never end or exhaust memory: both throw.
class TreeWriter {
 public:
  // With `quote_every_text`, every scalar is written double-quoted, a form that holds any text.
  explicit TreeWriter(bool quote_every_text) : quote_every_text_(quote_every_text) {}

  static constexpr std::size_t MAX_RENDERED_NODES = 100'000;

  void write(YAML::Emitter& out, const YAML::Node& node) {
    if (++written_ > MAX_RENDERED_NODES) throw std::runtime_error("aliases expand the configuration too far");
    switch (node.Type()) {
      case YAML::NodeType::Map:
        enter(node);
        out << YAML::BeginMap;
        for (const auto& item : node) {
          out << YAML::Key;
          write(out, item.first);
          out << YAML::Value;
          write(out, item.second);
        }
        out << YAML::EndMap;
        ancestors_.pop_back();
        break;
      case YAML::NodeType::Sequence:
        enter(node);
        out << YAML::BeginSeq;
        for (const auto& item : node) write(out, item);
        out << YAML::EndSeq;
        ancestors_.pop_back();
        break;
      case YAML::NodeType::Scalar:
        // The emitter would replace the bytes of a text that is not UTF-8, changing the value.
        if (text::utf8_error(node.Scalar())) throw std::runtime_error("a value is not UTF-8 text");
        // A quoted scalar carries the non-specific tag "!": keep it a text. The emitter writes
        // some plain texts with control characters as they are, and a reader would trim them.
        if (quote_every_text_ || node.Tag() == "!" || has_control_character(node.Scalar()) ||
            starts_like_document_marker(node.Scalar())) {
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

 private:
  void enter(const YAML::Node& collection) {
    for (const YAML::Node& ancestor : ancestors_) {
      if (ancestor.is(collection)) throw std::runtime_error("a value of the configuration contains itself");
    }
    ancestors_.push_back(collection);
  }

  const bool quote_every_text_;
  std::vector<YAML::Node> ancestors_;
  std::size_t written_ = 0;
};

// Parses a document and keeps nothing of it.
class DocumentCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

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
  // The plain form first, as a person would write the file; the emitter does not promise that
  // every plain text reads back as it was, so a text that would change is written again with
  // every scalar quoted, and a rewrite that would still change a value is refused.
  for (const bool quote_every_text : {false, true}) {
    YAML::Emitter out;
    TreeWriter(quote_every_text).write(out, tree);
    if (!out.good()) throw std::runtime_error(out.GetLastError());
    std::string text = std::string(out.c_str()) + "\n";
    const auto reread = parse_config_tree(text);
    if (reread && same_values(tree, *reread)) return text;
  }
  throw RenderedTextDiffers("the configuration would not read back the same");
}

YAML::Node with_device_name(const YAML::Node& tree, const std::string& name) {
  // A deep copy: the caller's tree stays as it was.
  YAML::Node updated = YAML::Clone(tree);
  YAML::Node value(name);
  value.SetTag("!");  // always a text, whatever the name looks like
  updated["device_name"] = value;
  return updated;
}

AgentConfig AgentConfig::load() { return load_from(CONFIG_PATH); }

std::optional<YAML::Node> parse_config_tree(const std::string& text) {
  try {
    // Documents are counted one by one: some malformed texts (",- a") make the parser find
    // empty documents without end, so collecting them all would never finish.
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    DocumentCounter counter;
    if (parser.HandleNextDocument(counter) && parser.HandleNextDocument(counter)) return std::nullopt;
    YAML::Node tree = YAML::Load(text);
    if (tree.IsNull() || !tree.IsDefined()) tree = YAML::Node(YAML::NodeType::Map);
    if (!tree.IsMap()) return std::nullopt;
    return tree;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

AgentConfig AgentConfig::load_from(const std::filesystem::path& path) {
  const auto text = os::read_whole_file(path);
  if (!text) fatal_error(coded_message(ErrorCode::ConfigMalformedOrMissing));
  auto tree = parse_config_tree(*text);
  if (!tree) fatal_error(coded_message(ErrorCode::ConfigMalformedOrMissing));
  return AgentConfig(path, std::move(*tree));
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
  if (!tree_.IsMap()) fatal_error(fmt::format("{} - Could not deserialize config into map", code));
  std::string text;
  try {
    text = render_yaml(with_device_name(tree_, name));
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
