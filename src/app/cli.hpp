#pragma once
// The two-command command line: start (default) and version.
#include <span>
#include <string>
#include <string_view>

namespace cli {

enum class Action { Start, Version, Help };

struct Choice {
  Action action;
  std::string help_text;  // set for Action::Help
};

// args excludes the program name.
Choice parse_command_line(std::span<const std::string_view> args);
// The three lines of the version command.
std::string version_text();

}  // namespace cli
