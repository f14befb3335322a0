/*
 * Decodes one command text and chooses by its command type.
 */
#include "parts/cc/dispatcher.hpp"

#include "parts/cc/command_text.hpp"

namespace parts::cc {

boost::asio::awaitable<void> parse_and_switch_message(const std::string& text,
                                                      const SharedRefreshProgramLogs& refresh_program_logs) {
  const auto command = command_to_dispatch(text);
  // write_line runs before the check, so it also runs for texts that yield no command.
  command.write_line();
  if (!command.value) co_return;
  (void)refresh_program_logs;
  // Every listed command type leaves the switch with no further work here.
  switch (command.value->type) {
    case CommandType::DeployAdvise:
    case CommandType::SelfUpdate:
    case CommandType::StopProgram:
    case CommandType::StartProgram:
    case CommandType::RemoveProgram:
    case CommandType::ProgramOverview:
    case CommandType::LatestWireguardConfig:
      break;  // handlers arrive with their subsystems
  }
}

}  // namespace parts::cc
