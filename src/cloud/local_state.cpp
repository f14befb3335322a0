/*
 * Turns the ip tool's JSON route listing into the route table reported to the cloud.
 * local_state_from_ip_run first checks that the tool ran, exited with status 0 and printed UTF-8.
 * decode_ip_routes then reads each element into zero or more routes. local_state_from_routes
 * renames the fields, and encode_local_state writes the body, with a missing gateway as JSON null.
 */
#include "cloud/local_state.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "json/strict.hpp"
#include "text/utf8.hpp"

namespace agent::cloud {
namespace bj = boost::json;
namespace {

// The routes of one element of the list: the element itself when it names its device; one per
// next hop of a multipath route, each with its own gateway and device; none for a route that
// leaves through no device at all (blackhole, unreachable, prohibit), which has no entry.
Status read_routes(const bj::value& value, std::vector<RouteFromIpTools>& into) {
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(dst, json::required_string(*object, "dst"));
  AGENT_TRY(gateway, json::optional_string(*object, "gateway"));
  AGENT_TRY(dev, json::optional_string(*object, "dev"));
  // A route with its own dev is taken whole, and any nexthops it also lists are not read.
  if (dev) {
    into.push_back(RouteFromIpTools{std::move(dst), std::move(gateway), std::move(*dev)});
    return Ok{};
  }
  // A route with neither dev nor nexthops is skipped rather than treated as an error.
  if (!object->contains("nexthops")) return Ok{};
  AGENT_TRY(hops, json::required_array(*object, "nexthops"));
  for (const bj::value& hop_value : *hops) {
    AGENT_TRY(hop, json::as_object(hop_value));
    AGENT_TRY(hop_gateway, json::optional_string(*hop, "gateway"));
    AGENT_TRY(hop_dev, json::optional_string(*hop, "dev"));
    // dst is copied, not moved, because every hop of the route reuses it, and a hop without dev is
    // dropped. Example: dst "default" with hops via eth0 and wlan0 gives two entries, both with
    // dst "default".
    if (hop_dev) into.push_back(RouteFromIpTools{dst, std::move(hop_gateway), std::move(*hop_dev)});
  }
  return Ok{};
}

}  // namespace

Result<std::vector<RouteFromIpTools>> decode_ip_routes(std::string_view text) {
  AGENT_TRY(value, json::parse_strict(text));
  AGENT_TRY(list, json::as_array(value));
  std::vector<RouteFromIpTools> routes;
  // The reservation assumes one route per element. Multipath routes can grow the vector past it,
  // and deviceless routes leave it short.
  routes.reserve(list->size());
  for (const bj::value& element : *list) {
    // The first bad element fails the whole list, and the routes already gathered are discarded.
    if (auto read = read_routes(element, routes); !read) return std::move(read).error();
  }
  return routes;
}

LocalState local_state_from_routes(std::vector<RouteFromIpTools> routes) {
  LocalState state;
  state.local_route_table.reserve(routes.size());
  for (RouteFromIpTools& route : routes) {
    state.local_route_table.push_back(
        LocalStateRouteEntry{std::move(route.dst), std::move(route.gateway), std::move(route.dev)});
  }
  return state;
}

std::string encode_local_state(const LocalState& state) {
  bj::array table;
  for (const LocalStateRouteEntry& entry : state.local_route_table) {
    bj::object route;
    route["destination"] = entry.destination;
    // An absent gateway is written as an explicit null, so every entry carries all three keys.
    route["gateway"] = entry.gateway ? bj::value(*entry.gateway) : bj::value(nullptr);
    route["device"] = entry.device;
    table.push_back(std::move(route));
  }
  bj::object body;
  body["localRouteTable"] = std::move(table);
  return json::to_text(body);
}

Result<LocalState> local_state_from_ip_run(const Result<os::ProcessOutput>& run) {
  if (!run) return Error{fmt::format("Could not run ip: {}", run.error())};
  if (!run->success()) return Error{fmt::format("ip --json route list failed with {}", run->status_text())};
  // Checked before decoding, so output that is not UTF-8 gets its own message rather than a parse
  // error.
  if (auto bad = text::utf8_error(run->stdout_bytes)) {
    return Error{fmt::format("The route list of ip is not UTF-8: {}", *bad)};
  }
  auto routes = decode_ip_routes(run->stdout_bytes);
  if (!routes) return Error{fmt::format("Could not decode the route list of ip: {}", routes.error())};
  return local_state_from_routes(std::move(*routes));
}

}  // namespace agent::cloud
