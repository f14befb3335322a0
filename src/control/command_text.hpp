#pragma once
// The cloud's command texts: a JSON object with a string `type` and an optional `data`.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::control {


enum class CommandType {
  DeployAdvise,           // "deploy:advise"
  SelfUpdate,             // "request:self-update"
  StopProgram,            // "request:stop-program"
  StartProgram,           // "request:start-program"
  RemoveProgram,          // "request:remove-program"
  ProgramOverview,        // "request:program-overview"
  LatestWireguardConfig,  // "wireguard:let-latest-config", spelled so by the cloud
};

// Exact, case-sensitive match of the whole string.
std::optional<CommandType> command_type_from(std::string_view type);

struct ParsedCommand {
  enum class Kind {
    Typed,         // a JSON object with a string `type`
    Malformed,     // not JSON
    NoStringType,  // JSON, but no string member `type` (also any non-object)
  };
  Kind kind;
  std::string type;  // Typed only
  // Typed only; null when absent; an error when a key repeats inside it, which makes the
  // command's argument unreadable.
  Result<boost::json::value> data = boost::json::value();
};

ParsedCommand parse_command_text(std::string_view text);

struct Command {
  CommandType type;
  Result<boost::json::value> data;
};

// The command to run, or the error that tells why there is none: "A malformed message
// arrived." or "A message with an unsupported type arrived."; a text without a string `type`
// is no command and no error.
Result<std::optional<Command>> command_to_dispatch(std::string_view text);

}  // namespace agent::control
