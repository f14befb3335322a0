#pragma once
// The container engine's records as the agent reads them, and the pure steps of the
// container manager: decoding the container list, the name lookups, an engine error from
// a non-success answer, and the error of a pull's progress stream.
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/engine_errors.hpp"
#include "core/result.hpp"

namespace agent::engine {

// One entry of the engine's container list; only what the agent uses.
struct ContainerSummary {
  std::vector<std::string> names;     // as the engine lists them, each with a leading "/"
  std::optional<std::string> state;   // "created", "running", "paused", "restarting", "exited", ...
  std::optional<std::int64_t> created;  // seconds since the Unix epoch
  std::optional<std::map<std::string, std::string>> labels;  // none when the engine gives no map
};

struct ProgramStatus {
  std::optional<std::int64_t> created;
  std::string name;   // the first name without its leading "/" characters
  std::string state;  // empty when the engine gives none
};

using ContainerMap = std::unordered_map<std::string, ProgramStatus>;

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

// The variant's name, e.g. "AlreadyRunning".
std::string_view debug_name(ContainerLifecycleOutcome outcome);

// The JSON array of GET /containers/json. Absent or null "Names", "State" and "Created" are
// accepted; a wrong type is an error.
Result<std::vector<ContainerSummary>> decode_container_list(std::string_view body);

// Keyed by the first name without its leading "/" characters; on a repeated key the earlier
// entry stays. Entries without any name are left out.
ContainerMap program_statuses(const std::vector<ContainerSummary>& containers);

// The first entry one of whose names is exactly "/" followed by the name.
std::optional<ContainerSummary> find_by_name(const std::vector<ContainerSummary>& containers, std::string_view name);

// The error for a non-success answer: the status and the body's "message" when the body is
// a JSON object holding one, else the whole body as text.
Error engine_reply_error(unsigned status, std::string_view body);

// The error text of one progress record: errorDetail.message, else "error", when a string.
std::optional<std::string> progress_record_error(const boost::json::value& record);

// Reads a pull's progress stream, a sequence of JSON records separated by white space.
// The first record that reports an error ends the reading with a Stream error; a record
// that is not JSON is a Json error.
Result<Ok> check_pull_stream(std::string_view body);

}  // namespace agent::engine

template <>
struct fmt::formatter<agent::engine::ContainerLifecycleOutcome> {
  // "{}" and "{:?}" both print the variant's name.
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a lifecycle outcome");
    return it;
  }
  auto format(agent::engine::ContainerLifecycleOutcome outcome, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", agent::engine::debug_name(outcome));
  }
};
