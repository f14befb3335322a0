/*
 * Adapts the channel manager to deploy::ProgramLogChannels. One callable refreshes the managed
 * channels under the manager's lock, and the other sends one log line of a program. Both turn a
 * channel error into a Status holding the error's debug form.
 */
#include "control/program_log_channels.hpp"

#include "channels/channel_errors.hpp"
#include "channels/log_sending.hpp"

namespace agent::control {
namespace {

boost::asio::awaitable<Status> refresh_channels(channels::SharedChannelManager manager,
                                                SharedRefreshProgramLogs refresh_program_logs) {
  // The lock is held across the whole update, so other users of the manager wait until it ends.
  auto locked = co_await manager->lock();
  const auto updated = co_await locked->update_managed_channels(std::move(refresh_program_logs));
  if (!updated) co_return Error{channels::debug_form(updated.error())};
  co_return Ok{};
}

boost::asio::awaitable<Status> send_line(channels::SharedChannelManager manager, std::string program_id,
                                         std::string line) {
  const auto sent = co_await channels::send_log(std::move(program_id), std::move(line), std::move(manager));
  if (!sent) co_return Error{channels::debug_form(sent.error())};
  co_return Ok{};
}

}  // namespace

deploy::ProgramLogChannels program_log_channels(channels::SharedChannelManager manager,
                                                SharedRefreshProgramLogs refresh_program_logs) {
  // The lambdas capture copies of the manager handle and the refresh flag, so they stay usable
  // after this function returns.
  return deploy::ProgramLogChannels{
      [manager, refresh_program_logs] { return refresh_channels(manager, refresh_program_logs); },
      [manager](std::string program_id, std::string line) {
        return send_line(manager, std::move(program_id), std::move(line));
      },
  };
}

}  // namespace agent::control
