#pragma once
// The command-and-control WebSocket: a consumer connection to the broker that three tasks
// share (connect, ping, read). Commands run one at a time, in order of arrival.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "core/shared_flags.hpp"
#include "deploy/log_channels.hpp"
#include "net/websocket.hpp"
#include "sync/async_mutex.hpp"
#include "sync/change_notice.hpp"

namespace agent::control {

inline constexpr std::uint16_t MAX_LOST_PINGS = 3;

struct CommandLink {
  // Empty: a new connection is needed.
  sync::AsyncGuarded<std::unique_ptr<net::WebSocketConnection>> consumer_socket;
  // Notified whenever a new connection has been stored in the slot.
  sync::ChangeNotice connection_stored;
  // Pings sent on the current connection since the last pong.
  sync::AsyncGuarded<std::uint16_t> consumer_pings_in_flight{0};
};

// Task body: makes the shared link state and spawns the ping, connect and read tasks.
boost::asio::awaitable<void> start_command_link(SharedConnectionMode connection_mode,
                                                SharedRefreshProgramLogs refresh_program_logs,
                                                deploy::ProgramLogChannels channels);

// Decodes one text frame, runs its command and acknowledges it when it should be.
boost::asio::awaitable<void> handle_command_frame(const std::string& frame, net::WebSocketConnection& connection,
                                                  const SharedRefreshProgramLogs& refresh_program_logs,
                                                  const deploy::ProgramLogChannels& channels);

}  // namespace agent::control
