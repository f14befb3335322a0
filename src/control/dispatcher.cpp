/*
 * Routes one command text to its handler. The text is decoded by command_to_dispatch and decoding
 * errors are reported. Texts without a type are dropped, and typed commands are switched on their
 * type, with the handlers awaited in turn.
 */
#include "control/dispatcher.hpp"

#include <boost/asio/this_coro.hpp>

#include "control/command_text.hpp"
#include "control/program_control.hpp"
#include "control/program_state.hpp"
#include "control/self_update.hpp"
#include "control/wireguard_refresh.hpp"

namespace agent::control {

boost::asio::awaitable<void> dispatch_command(const std::string& text,
                                                      const SharedRefreshProgramLogs& refresh_program_logs) {
  const auto command = command_to_dispatch(text);
  if (!command) {
    log::report(command.error());
    co_return;
  }
  // An empty optional is a text without a string type, which gets no handler and no log line.
  if (!*command) co_return;
  const Result<boost::json::value>& data = (*command)->data;
  switch ((*command)->type) {
    case CommandType::StartProgram:
      co_await handle_start_program_message(data, refresh_program_logs);
      break;
    case CommandType::StopProgram:
      co_await handle_stop_program_message(data, refresh_program_logs);
      break;
    case CommandType::RemoveProgram:
      co_await handle_remove_program_message(data, refresh_program_logs);
      break;
    case CommandType::ProgramOverview:
      co_await handle_request_program_overview_message();
      break;
    case CommandType::LatestWireguardConfig:
      // The only handler not awaited: it gets this coroutine's executor, and the switch moves on
      // once the call returns.
      handle_request_to_get_latest_wireguard_config(co_await boost::asio::this_coro::executor);
      break;
    case CommandType::SelfUpdate:
      co_await handle_self_update_message();
      break;
    case CommandType::DeployAdvise:
      break;  // handlers arrive with their subsystems
  }
}

}  // namespace agent::control
