#pragma once
// The device's main routing table as the cloud wants it, read from `ip --json route list`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.hpp"
#include "core/result.hpp"

namespace agent::cloud {

// One route of the ip tool's list, or one next hop of a multipath route; the tool's other keys
// are ignored.
struct RouteFromIpTools {
  std::string dst;
  std::optional<std::string> gateway;
  std::string dev;
};

struct LocalStateRouteEntry {
  std::string destination;
  std::optional<std::string> gateway;
  std::string device;

  bool operator==(const LocalStateRouteEntry&) const = default;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> local_route_table;
};

// A JSON list of routes, in order: a multipath route (no `dev` of its own, its `nexthops` each
// with a `dev` and maybe a `gateway`) once per next hop, a route without any device (blackhole,
// unreachable, prohibit) left out. An element without `dst`, or with a value of the wrong type,
// fails the whole list.
Result<std::vector<RouteFromIpTools>> decode_ip_routes(std::string_view text);
LocalState local_state_from_routes(std::vector<RouteFromIpTools> routes);
// {"localRouteTable":[{"destination":..,"gateway":..|null,"device":..},...]}, compact.
std::string encode_local_state(const LocalState& state);

// The table from a run of `ip --json route list`: fails when the tool could not start,
// exited with another status than 0, printed something other than UTF-8 or a route list.
Result<LocalState> local_state_from_ip_run(const Result<os::ProcessOutput>& run);

}  // namespace agent::cloud
