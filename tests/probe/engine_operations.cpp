// Image pulls and log positions, which the deployment and log shipping flows call.
#include <boost/json.hpp>

#include "positions/log_positions.hpp"
#include "engine/docker_manager.hpp"
#include "engine/raw_pull.hpp"
#include "probe_operations.hpp"

namespace {

using agent::engine::RegistryCredentials;

// Parses the text as a JSON object and reads seven optional string fields. A field that is missing
// or is not a string becomes nullopt instead of failing the parse. Text that is not JSON, or JSON
// that is not an object, throws from boost::json's parse or as_object.
std::optional<RegistryCredentials> credentials_from(const std::string& text) {
  const boost::json::value value = boost::json::parse(text);
  const auto& object = value.as_object();
  auto field = [&](const char* key) -> std::optional<std::string> {
    const auto* member = object.if_contains(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string(member->get_string());
  };
  return RegistryCredentials{field("username"), field("password"),      field("auth"),         field("email"),
                             field("serveraddress"), field("identitytoken"), field("registrytoken")};
}

// Folds any unit result into an Outcome: the error's message on failure, a JSON null on success.
probe::Outcome outcome_of(const agent::Result<agent::Ok>& result) {
  if (!result) return probe::failure(result.error().message);
  return probe::success(nullptr);
}

// Takes exactly four arguments. The local engine connection is made first, and a connection error
// becomes the outcome without any pull being tried.
boost::asio::awaitable<probe::Outcome> pull_image(std::vector<std::string> args) {
  if (args.size() != 4) co_return probe::failure("usage: pull-image IMAGE HOST USER PASS");
  auto docker = agent::engine::DockerManager::connect_local();
  if (!docker) co_return probe::failure(docker.error().message);
  const auto result = co_await docker->pull_image(args[0], args[1], args[2], args[3]);
  co_return outcome_of(result);
}

// Credentials are used only in the exact form REF --credentials JSON. With any other argument
// count they are dropped, and the pull goes ahead without them.
boost::asio::awaitable<probe::Outcome> pull_reference(std::vector<std::string> args) {
  if (args.empty()) co_return probe::failure("usage: pull-reference REF [--credentials JSON]");
  std::optional<RegistryCredentials> credentials;
  if (args.size() == 3 && args[1] == "--credentials") credentials = credentials_from(args[2]);
  auto docker = agent::engine::DockerManager::connect_local();
  if (!docker) co_return probe::failure(docker.error().message);
  const auto result = co_await docker->pull_image_reference(args[0], std::move(credentials));
  co_return outcome_of(result);
}

// Takes exactly REF and CREDENTIALS_JSON. It makes no DockerManager connection and calls the
// registry-auth pull directly.
boost::asio::awaitable<probe::Outcome> raw_pull(std::vector<std::string> args) {
  if (args.size() != 2) co_return probe::failure("usage: raw-pull REF CREDENTIALS_JSON");
  auto credentials = credentials_from(args[1]);
  const auto result = co_await agent::engine::pull_image_reference_with_registry_auth(args[0], std::move(*credentials));
  co_return outcome_of(result);
}

// The ID names both the positions file and the entry inside it. "get" loads and prints the stored
// positions. "set" needs a third argument: it sets POSITION for that ID, saves, and prints what
// was saved. Every other form returns the usage text.
boost::asio::awaitable<probe::Outcome> log_positions(std::vector<std::string> args) {
  if (args.size() < 2) co_return probe::failure("usage: log-positions get ID | log-positions set ID POSITION");
  const std::string& id = args[1];
  if (args[0] == "get") {
    const auto positions = agent::positions::LogPositions::load(id);
    if (!positions) co_return probe::failure(positions.error().message);
    co_return probe::success(boost::json::parse(agent::positions::encode_log_positions(*positions)));
  }
  if (args[0] == "set" && args.size() == 3) {
    auto positions = agent::positions::LogPositions::load(id);
    // A failed load does not fail the set: it starts from empty positions instead.
    agent::positions::LogPositions changed = positions ? std::move(*positions) : agent::positions::LogPositions();
    changed.set_position(id, {args[2]});
    const auto saved = changed.save(id);
    if (!saved) co_return probe::failure(saved.error().message);
    co_return probe::success(boost::json::parse(agent::positions::encode_log_positions(changed)));
  }
  co_return probe::failure("usage: log-positions get ID | log-positions set ID POSITION");
}

// These entries register the same way the cloud group does. std::map::emplace keeps the first
// entry under a name, so a name used by two groups runs only one operation.
const probe::Register engine_operations[] = {
    {"pull-image", pull_image},
    {"pull-reference", pull_reference},
    {"raw-pull", raw_pull},
    {"log-positions", log_positions},
};

}  // namespace
