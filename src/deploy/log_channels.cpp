/*
 * Builds a ProgramLogChannels whose refresh and send_log callbacks both finish at once with
 * success and do nothing else.
 */
#include "deploy/log_channels.hpp"

namespace agent::deploy {
namespace {

boost::asio::awaitable<Status> nothing_to_refresh() { co_return Ok{}; }
boost::asio::awaitable<Status> no_channel(std::string, std::string) { co_return Ok{}; }

}  // namespace

ProgramLogChannels ProgramLogChannels::none() { return ProgramLogChannels{&nothing_to_refresh, &no_channel}; }

}  // namespace agent::deploy
