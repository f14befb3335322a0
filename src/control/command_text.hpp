#pragma once
// The cloud's command texts: a JSON object with a string `type` and an optional `data`.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/log_line.hpp"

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
  std::string type;         // Typed only
  boost::json::value data;  // Typed only; null when absent
};

ParsedCommand parse_command_text(std::string_view text);

struct Command {
  CommandType type;
  boost::json::value data;
};

// The command to run, or why there is none: "A malformed message arrived." or "A message
// with an unsupported type arrived." at error level; a text without a string `type` gives
// neither a command nor a line.
log::Logged<Command> command_to_dispatch(std::string_view text);

}  // namespace agent::control
