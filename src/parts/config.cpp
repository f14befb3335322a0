/*
 * Loads the agent's YAML configuration file into a tree, answers typed queries on it, and rewrites
 * the file when the device name changes. load_from reads the whole file, requires a single mapping
 * document, and ends the process on any problem. The getters read scalar keys from the loaded
 * tree. set_device_name clones the tree, renders it with emit_node, and puts the file in place
 * through a temporary file and a rename.
 */
#include "parts/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "parts/errors.hpp"

namespace parts {
namespace {

// The path is relative, so it resolves against the process's working directory.
constexpr const char* CONFIG_PATH = "config/default.yml";

// Re-emits a node tree recursively, keeps map entries in iteration order, and marks text scalars
// so they read back as texts.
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
      // Null and undefined nodes both come out as a YAML null.
      out << YAML::Null;
      break;
  }
}

// Writes text to a new file beside `target` with the target's permission bits, then renames
// it over the target. Returns false (errno set) on any failure; the temporary file is removed.
bool replace_file(const std::filesystem::path& target, const std::string& text) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return false;
  // Keeps the permission and special bits and drops the file-type bits, so the replacement gets
  // the old file's access.
  const mode_t mode = st.st_mode & 07777;

  std::string temp = target.string() + ".tmp-XXXXXX";
  // mkstemp replaces the six X characters in place and creates the file exclusively, so temp then
  // holds the real name.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so the target name is not switched to the new file
  // before its contents are on disk.
  ok = ok && ::fsync(fd) == 0;
  // close is evaluated first in this expression, so the descriptor is closed even after an earlier
  // failure.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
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
  // Examples: "8080" gives 8080 and "+80" gives 80. "0", "-1", "70000", "80x" and " 80" all give
  // the default, because the number must fill the whole text and lie between 1 and 65535.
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
  const auto text = read_whole_file(path);
  if (!text) fatal_error(coded_message(ErrorCode::ConfigMalformedOrMissing));
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(*text);
    // A file holding several YAML documents is rejected. An empty file yields no document and
    // becomes an empty map below.
    if (documents.size() > 1) fatal_error(coded_message(ErrorCode::ConfigMalformedOrMissing));
    YAML::Node tree = documents.empty() ? YAML::Node(YAML::NodeType::Map) : documents.front();
    // A document that is only null, such as a lone "~", also counts as an empty map.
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
  // Example: a name such as 123 or true keeps this tag and is emitted double-quoted by emit_node,
  // so it reads back as a text.
  updated["device_name"] = value;

  std::string text;
  try {
    text = render_yaml(updated);
  } catch (const std::exception&) {
    fatal_error(fmt::format("{} - Could not serialize updated config", code));
  }
  // tree_ is not updated, so get_device_name on this object still returns the name it loaded.
  if (!replace_file(path_, text)) fatal_error(fmt::format("{} - Failed to write updated config to file", code));
}

}  // namespace parts
