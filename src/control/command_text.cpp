/*
 * Turns a command text into a command. Parsing sorts the text into malformed, untyped or typed,
 * and the type string is looked up in a fixed table. The data member, or the error found in it, is
 * kept for the handler.
 */
#include "control/command_text.hpp"

#include <array>
#include <utility>

#include "json/strict.hpp"

namespace agent::control {
namespace {

constexpr std::array<std::pair<std::string_view, CommandType>, 7> COMMAND_TYPES = {{
    {"deploy:advise", CommandType::DeployAdvise},
    {"request:self-update", CommandType::SelfUpdate},
    {"request:stop-program", CommandType::StopProgram},
    {"request:start-program", CommandType::StartProgram},
    {"request:remove-program", CommandType::RemoveProgram},
    {"request:program-overview", CommandType::ProgramOverview},
    {"wireguard:let-latest-config", CommandType::LatestWireguardConfig},
}};

}  // namespace

std::optional<CommandType> command_type_from(std::string_view type) {
  // A linear search over the seven names, where the first exact match wins.
  for (const auto& [name, command_type] : COMMAND_TYPES) {
    if (name == type) return command_type;
  }
  return std::nullopt;
}

ParsedCommand parse_command_text(std::string_view text) {
  // Plain JSON, unlike the cloud's reply records: of a repeated key the last one counts;
  // the argument is read strictly, like every record.
  auto parsed = json::parse_checking_member(text, "data");
  if (!parsed) return {ParsedCommand::Kind::Malformed, {}};
  const boost::json::object* object = parsed->value.if_object();
  const boost::json::value* type = object != nullptr ? object->if_contains("type") : nullptr;
  if (type == nullptr || !type->is_string()) return {ParsedCommand::Kind::NoStringType, {}};
  // A repeated key inside data still yields a typed command: the type is kept and the data carries
  // the error, so the handler rejects it, not the parser.
  if (parsed->member_error) return {ParsedCommand::Kind::Typed, std::string(type->get_string()), *parsed->member_error};
  const boost::json::value* data = object->if_contains("data");
  return {ParsedCommand::Kind::Typed, std::string(type->get_string()),
          data != nullptr ? *data : boost::json::value()};
}

Result<std::optional<Command>> command_to_dispatch(std::string_view text) {
  ParsedCommand parsed = parse_command_text(text);
  switch (parsed.kind) {
    case ParsedCommand::Kind::Malformed:
      return Error{"A malformed message arrived."};
    case ParsedCommand::Kind::NoStringType:
      // Example: "[1]" or {"kind":"x"} yields an empty optional, which the dispatcher drops
      // without logging.
      return std::optional<Command>();
    case ParsedCommand::Kind::Typed:
      break;
  }
  const auto type = command_type_from(parsed.type);
  // Example: {"type":"x"} is an error here and is logged by the dispatcher, yet should_acknowledge
  // still acknowledges it afterwards.
  if (!type) return Error{"A message with an unsupported type arrived."};
  return std::optional<Command>(Command{*type, std::move(parsed.data)});
}

}  // namespace agent::control
