#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/startup.hpp"

int main(int argc, char** argv) {
  // A peer that closes a socket must never kill the agent; child processes get the
  // default disposition back when they are started.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const cli::Choice choice = cli::parse_command_line(args);
  switch (choice.action) {
    case cli::Action::Version:
      std::fputs(cli::version_text().c_str(), stdout);
      return 0;
    case cli::Action::Help:
      std::fputs(choice.help_text.c_str(), stdout);
      return 0;
    case cli::Action::Start:
      startup::start_main_runtime();
  }
  return 0;
}
