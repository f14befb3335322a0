/*
 * Runs `ip --json route list` without blocking the executor and builds the local state from that
 * run's result.
 */
#include "parts/api/get_local_state.hpp"

#include "parts/process_async.hpp"

namespace parts::api {

boost::asio::awaitable<Result<LocalState>> get_local_state() {
  std::vector<std::string> args{"--json", "route", "list"};
  const auto run = co_await run_process_async("ip", std::move(args));
  co_return local_state_from_ip_run(run);
}

}  // namespace parts::api
