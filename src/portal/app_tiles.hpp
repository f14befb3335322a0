#pragma once
// "/apps": the deployed apps as tiles, read from the running containers' labels on every
// request, with an entity tag so that a polling client gets a bodiless 304 when nothing changed.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "portal/reply.hpp"
#include "portal/request_head.hpp"

namespace agent::portal {

inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Plovane";

struct AppInfo {
  std::string app_icon;
  std::string app_url;
  bool is_visible = false;
  std::string name;
};

// None when "plv.app.appUrl" or "plv.app.isVisible" is missing.
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// {"apps":{"deviceName":…,"list":[{"appIcon","appUrl","isVisible","name"},…]}}, compact.
std::string apps_json(std::string_view device_name, const std::vector<AppInfo>& apps);

// The SHA-256 of the body in hexadecimal, between double quotes.
std::string entity_tag(std::string_view body);

// Whether an If-None-Match value names the tag: "*", or one of its comma-separated parts
// without any "W/" prefixes. A value with bytes other than visible ASCII and tabs counts as absent.
bool if_none_match_matches(std::string_view header_value, std::string_view tag);

// The body of "/apps", or the error text to log.
boost::asio::awaitable<Result<std::string>> get_visible_apps_json();

boost::asio::awaitable<Reply> serve_apps(const RequestHead& head);

}  // namespace agent::portal
