// Cloud calls without a caller of their own in the agent's flows yet.
#include <boost/json.hpp>

#include "cloud/add_build_log.hpp"
#include "cloud/agent_api.hpp"
#include "cloud/get_local_state.hpp"
#include "probe_operations.hpp"

namespace {

// Loads the agent configuration, asks the cloud for the device's programs and turns each one into
// an object with id, name and hardRealtime. A failed call is reported with one fixed text rather
// than the call's own error.
boost::asio::awaitable<probe::Outcome> device_programs(std::vector<std::string>) {
  const agent::cloud::AgentApi agent_api(agent::config::AgentConfig::load());
  const auto programs = co_await agent_api.get_device_programs();
  if (!programs) co_return probe::failure("device programs call failed");
  boost::json::array list;
  for (const auto& program : *programs) {
    list.push_back({{"id", program.id}, {"name", program.name}, {"hardRealtime", program.hard_realtime}});
  }
  co_return probe::success(std::move(list));
}

// Needs at least BUILD_ID and MESSAGE. The record is flagged as an error only when the third
// argument is exactly "--error"; any other extra word is ignored. Success carries a JSON null.
boost::asio::awaitable<probe::Outcome> build_log(std::vector<std::string> args) {
  if (args.size() < 2) co_return probe::failure("usage: build-log BUILD_ID MESSAGE [--error]");
  const bool is_error = args.size() > 2 && args[2] == "--error";
  const auto sent = co_await agent::cloud::add_log_to_build_deployment(args[0], args[1], is_error);
  if (!sent) co_return probe::failure(sent.error().message);
  co_return probe::success(nullptr);
}

// The state is encoded to text and parsed back, so the printed value is exactly the JSON the
// agent's own encoder makes.
boost::asio::awaitable<probe::Outcome> local_state(std::vector<std::string>) {
  const auto state = co_await agent::cloud::get_local_state();
  if (!state) co_return probe::failure(state.error().message);
  co_return probe::success(boost::json::parse(agent::cloud::encode_local_state(*state)));
}

// Each entry registers itself in probe::operations() during static initialization, before main
// looks the name up.
const probe::Register cloud_operations[] = {
    {"device-programs", device_programs},
    {"build-log", build_log},
    {"local-state", local_state},
};

}  // namespace
