/*
 * Builds the "/apps" reply from the containers that are running at the time of the request.
 * get_visible_apps_json lists the containers through the Docker manager, turns each one's labels
 * into an AppInfo with parse_app_labels, and wraps the list with the configured device name in
 * apps_json. serve_apps hashes that body with entity_tag and checks the client's If-None-Match
 * with if_none_match_matches. On a match it answers 304 with no body; otherwise it answers 200
 * with the JSON. Nothing is cached between requests, so every call reaches Docker and reloads the
 * agent configuration.
 */
#include "portal/app_tiles.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/ranges.h>

#include "config/agent_config.hpp"
#include "core/logger.hpp"
#include "engine/docker_manager.hpp"
#include "json/strict.hpp"
#include "text/sha256.hpp"
#include "text/utf8.hpp"

namespace agent::portal {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Strips spaces and tabs at both ends only. An empty or all-blank view gives an empty view; "
// \"a\"\t" gives "\"a\"".
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Returns a copy of the value, or the fallback only when the key is absent; a label that is
// present but empty stays empty.
std::string label_or(const std::map<std::string, std::string>& labels, const std::string& key, std::string_view fallback) {
  const auto found = labels.find(key);
  return found == labels.end() ? std::string(fallback) : found->second;
}

}  // namespace

// Only the URL and visibility labels decide whether a container is an app. Visibility is true only
// for the exact text "true", so "True" or "1" give false.
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
  const auto url = labels.find("plv.app.appUrl");
  if (url == labels.end()) return std::nullopt;
  const auto visible = labels.find("plv.app.isVisible");
  if (visible == labels.end()) return std::nullopt;
  return AppInfo{label_or(labels, "plv.app.appIcon", "none"), url->second, visible->second == "true",
                 label_or(labels, "plv.app.appName", "Unnamed")};
}

std::string apps_json(std::string_view device_name, const std::vector<AppInfo>& apps) {
  bj::array list;
  list.reserve(apps.size());
  // Tiles keep the order of the input vector, which is the order in which the containers were
  // listed.
  for (const AppInfo& app : apps) {
    list.push_back(bj::object{{"appIcon", app.app_icon}, {"appUrl", app.app_url}, {"isVisible", app.is_visible},
                              {"name", app.name}});
  }
  return json::to_text(bj::object{{"apps", bj::object{{"deviceName", device_name}, {"list", std::move(list)}}}});
}

// The same body always gives the same tag, so the tag changes whenever any byte of the JSON
// changes, including the device name or the container order.
std::string entity_tag(std::string_view body) { return "\"" + text::sha256_hex(body) + "\""; }

bool if_none_match_matches(std::string_view header_value, std::string_view tag) {
  if (!is_visible_header_text(header_value)) return false;
  // start may reach size(), so the text after the last comma, or the whole value when there is no
  // comma, is also checked. For "W/\"x\", \"y\"" the parts are "W/\"x\"" and "\"y\"". Once comma
  // equals size(), start becomes size()+1 and the loop ends.
  for (std::size_t start = 0; start <= header_value.size();) {
    const auto comma = std::min(header_value.find(',', start), header_value.size());
    std::string_view part = trim(header_value.substr(start, comma - start));
    if (part == "*") return true;
    while (part.starts_with("W/")) part.remove_prefix(2);
    if (part == tag) return true;
    start = comma + 1;
  }
  return false;
}

asio::awaitable<Result<std::string>> get_visible_apps_json() {
  auto docker = engine::DockerManager::connect_local();
  // Failures come back as error text for the caller to log; nothing is thrown.
  if (!docker) co_return Error{fmt::format("Failed to connect to Docker: {}", docker.error())};
  auto containers = co_await docker->list_running_containers();
  if (!containers) co_return Error{fmt::format("Failed to list containers: {}", containers.error())};
  std::vector<AppInfo> apps;
  for (const engine::ContainerSummary& container : *containers) {
    // A container without labels, or without the required ones, is logged and skipped, so it does
    // not fail the whole list.
    if (!container.labels) {
      log::error("Container skipped (no labels): {}", container.names);
      continue;
    }
    auto app = parse_app_labels(*container.labels);
    if (!app) {
      log::error("Container skipped due to missing required labels: {}", *container.labels);
      continue;
    }
    apps.push_back(std::move(*app));
  }
  // The name is read on every call and falls back to DEFAULT_DEVICE_NAME. It passes through
  // text::utf8_lossy before it goes into the JSON.
  const auto device_name = config::AgentConfig::load().get_device_name();
  co_return apps_json(text::utf8_lossy(device_name.value_or(std::string(DEFAULT_DEVICE_NAME))), apps);
}

asio::awaitable<Reply> serve_apps(const RequestHead& head) {
  auto body = co_await get_visible_apps_json();
  // The client gets only a generic 500; the detailed message goes to the log.
  if (!body) {
    log::error("{}", body.error().message);
    co_return plain(500, "Failed to fetch app info");
  }
  std::string tag = entity_tag(*body);
  const auto if_none_match = head.find("if-none-match");
  // The tag needs the full body, so the body is built even when the reply is a 304. The 304
  // repeats ETag and Cache-Control so that the client keeps revalidating.
  if (if_none_match != head.end() && if_none_match_matches(if_none_match->value(), tag)) {
    co_return Reply{304, {{"Cache-Control", "no-cache"}, {"ETag", std::move(tag)}}, {}};
  }
  co_return Reply{200,
                  {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}, {"ETag", std::move(tag)}},
                  std::move(*body)};
}

}  // namespace agent::portal
