/*
 * Reads the arguments after the program name into a Choice. The first word picks a command by name
 * or alias, a -h or --help anywhere turns the choice into help text, and anything else starts the
 * agent. The help screens and the version text are built from the same command table and the
 * build's constants.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/capabilities.hpp"
#include "core/constants.hpp"

namespace cli {
namespace {

struct Command {
  std::string_view name;
  std::string_view alias;
  std::string_view description;
  Action action;
};

// The table behind both lookup and the help list; a new command needs a row here and an Action of
// its own.
constexpr std::array<Command, 2> commands = {{
    {"start", "s", "Starts the agent", Action::Start},
    {"version", "v", "Returns the current version", Action::Version},
}};

const Command* find_command(std::string_view word) {
  const auto it = std::find_if(commands.begin(), commands.end(),
                               [&](const Command& c) { return word == c.name || word == c.alias; });
  return it == commands.end() ? nullptr : &*it;
}

std::string application_help() {
  std::string text = fmt::format("Plovane Agent {}\nRemote management agent for the Plovane service\n\n", agent::AGENT_VERSION);
  text += "USAGE:\n    agent [COMMAND]\n\nCOMMANDS:\n";
  // The name is padded to nine columns, e.g. "    s, start     Starts the agent".
  for (const Command& c : commands) text += fmt::format("    {}, {:<9} {}\n", c.alias, c.name, c.description);
  text += "\nWithout a command the agent starts.\n";
  return text;
}

std::string command_help(const Command& c) {
  return fmt::format("agent {} ({})\n{}\n\nUSAGE:\n    agent {}\n", c.name, c.alias, c.description, c.name);
}

}  // namespace

Choice parse_command_line(std::span<const std::string_view> args) {
  // Only the first word is looked up. "agent v --help" gives the version command's help, while
  // "agent --help v" or an unknown word such as "agent foo" finds no command.
  const Command* command = args.empty() ? nullptr : find_command(args.front());
  const bool wants_help =
      std::any_of(args.begin(), args.end(), [](std::string_view a) { return a == "-h" || a == "--help"; });
  if (wants_help) return {Action::Help, command != nullptr ? command_help(*command) : application_help()};
  if (command != nullptr) return {command->action, {}};
  return {Action::Start, {}};
}

std::string version_text() {
  return fmt::format("{}\nvariant: {}\ncapabilities: {}\n", agent::AGENT_VERSION, agent::capabilities::variant_label(),
                     agent::capabilities::capability_list());
}

}  // namespace cli
