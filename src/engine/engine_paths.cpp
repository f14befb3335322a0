/*
 * Builds the engine API request targets, all under the fixed version prefix, e.g.
 * "/v1.53/containers/json". Container names are percent-encoded as a single path segment, while an
 * image reference goes into the query through form encoding.
 */
#include "engine/engine_paths.hpp"

#include <fmt/format.h>

#include "text/url.hpp"

namespace agent::engine {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Two upper-case hex digits of the byte taken as unsigned, so a space gives "%20" and byte 0xE9
// gives "%E9", not a negative value.
void append_percent(std::string& out, char c) { out += fmt::format("%{:02X}", static_cast<unsigned char>(c)); }

}  // namespace

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Only unreserved characters pass through. "/" becomes "%2F", so a name cannot add path
    // segments.
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string container_list_target() { return fmt::format("/v{}/containers/json?all=true&size=false", ENGINE_API_VERSION); }

std::string running_container_list_target() { return fmt::format("/v{}/containers/json", ENGINE_API_VERSION); }

std::string container_action_target(std::string_view name, std::string_view action) {
  return fmt::format("/v{}/containers/{}/{}", ENGINE_API_VERSION, encode_path_segment(name), action);
}

std::string container_remove_target(std::string_view name) {
  return fmt::format("/v{}/containers/{}?v=false&force=true&link=false", ENGINE_API_VERSION, encode_path_segment(name));
}

std::string image_create_target(std::string_view reference) {
  // The platform parameter is sent empty.
  return fmt::format("/v{}/images/create?fromImage={}&platform=", ENGINE_API_VERSION, text::form_urlencode(reference));
}

}  // namespace agent::engine
