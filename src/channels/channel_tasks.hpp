#pragma once
// The channel manager's three background tasks; ChannelManager::initialize starts them and
// they run for the life of the process, online and autonomous alike.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "sync/change_notice.hpp"

#include "channels/channel_manager.hpp"

namespace agent::channels {

// Re-sync: every resync_period (first run at once, late runs back to back) adds the channels
// granted since, through the task's own copy of the manager behind a mutex of its own.
boost::asio::awaitable<void> handle_channels(ChannelManager manager, SharedRefreshProgramLogs refresh_program_logs);

// Keep-alive: every keep_alive_wait pings each channel; a channel that left a ping
// unanswered has its program's log position frozen, one that left three unanswered or whose
// ping cannot be sent is removed.
boost::asio::awaitable<void> handle_keep_alives(SharedChannelMap sockets, std::shared_ptr<const ChannelOptions> options);

// Inbound: waits for a frame on any channel (`arrivals`), then takes at most one frame from each
// channel in the map's order; any frame answers the pings, a text frame releases the frozen log
// position. Passes that took frames are at least inbound_pause apart.
boost::asio::awaitable<void> handle_message_processing(SharedChannelMap sockets,
                                                       std::shared_ptr<sync::ChangeNotice> arrivals,
                                                       std::shared_ptr<const ChannelOptions> options);

// The keep-alive's debug table: a header row and one row per channel with its count.
std::string pings_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows);

}  // namespace agent::channels
