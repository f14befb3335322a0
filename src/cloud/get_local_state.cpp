/*
 * Runs the ip tool for the routing table with a ten-second limit. It passes the raw run result,
 * success or not, to local_state_from_ip_run to judge.
 */
#include "cloud/get_local_state.hpp"

#include "os/process_async.hpp"

namespace agent::cloud {
namespace {

constexpr std::chrono::milliseconds ROUTE_LIST_LIMIT = std::chrono::seconds(10);

}  // namespace

boost::asio::awaitable<Result<LocalState>> get_local_state() {
  std::vector<std::string> args{"--json", "route", "list"};
  const auto run = co_await os::run_process_async("ip", std::move(args), ROUTE_LIST_LIMIT);
  co_return local_state_from_ip_run(run);
}

}  // namespace agent::cloud
