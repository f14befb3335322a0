#pragma once
// The program log channels: one WebSocket per channel the cloud grants, kept in a map from
// channel name to socket that every copy of the manager shares. The manager opens channels
// and sends records on them; the keep-alive task alone removes them (channel_tasks.hpp).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channels/channel_errors.hpp"
#include "channels/channel_grants.hpp"
#include "core/result.hpp"
#include "core/shared_flags.hpp"
#include "net/websocket.hpp"
#include "positions/log_positions.hpp"
#include "sync/async_mutex.hpp"
#include "sync/change_notice.hpp"

namespace agent::channels {

// The manager's periods and pauses; tests shorten them.
struct ChannelTimings {
  std::chrono::steady_clock::duration resync_period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration keep_alive_wait = std::chrono::seconds(3);
  std::chrono::steady_clock::duration reposition_pause = std::chrono::seconds(2);
  // The least time between two inbound passes that took frames: a channel's frames are taken
  // one a pass, so a peer that floods frames gets through at most one every inbound_pause.
  std::chrono::steady_clock::duration inbound_pause = std::chrono::milliseconds(5);
  std::chrono::steady_clock::duration chunk_pause = std::chrono::milliseconds(10);
  // Bounds the opening of one channel: lookup, connection and handshakes.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
};

struct ChannelOptions {
  std::filesystem::path positions_dir = std::filesystem::path(positions::LOG_POSITIONS_DIR);
  ChannelTimings timings;
};

// Frames sent per write burst of a batch; a pause follows each.
inline constexpr std::size_t BATCH_CHUNK = 100;
// Pings left unanswered after which a channel is dropped.
inline constexpr std::uint16_t MAX_PINGS_IN_FLIGHT = 3;

struct ChannelSocket {
  std::unique_ptr<net::WebSocketConnection> stream;
  // Keep-alive pings sent since a frame last arrived.
  std::uint16_t pings_in_flight = 0;
};

// One managed channel. Its name and program are fixed for its life, so lookups need no
// socket lock; the connection closes when the last holder lets go of it.
struct Channel {
  Channel(std::string channel_name, std::string program, std::unique_ptr<net::WebSocketConnection> stream)
      : name(std::move(channel_name)), program_id(std::move(program)), socket(ChannelSocket{std::move(stream), 0}) {}
  const std::string name;
  const std::string program_id;
  sync::AsyncGuarded<ChannelSocket> socket;
};
using SharedChannel = std::shared_ptr<Channel>;
using ChannelMap = std::map<std::string, SharedChannel>;
using SharedChannelMap = std::shared_ptr<sync::AsyncGuarded<ChannelMap>>;

class ChannelManager {
 public:
  explicit ChannelManager(std::shared_ptr<ChannelApiProvider> api, ChannelOptions options = {});

  // Opens a channel per grant (as add_managed_channels), then starts the keep-alive, re-sync
  // and inbound tasks. The tasks start also when the grants call or a channel fails, so that a
  // device that boots offline picks its channels up later; the first failure is returned.
  boost::asio::awaitable<Status> initialize(SharedRefreshProgramLogs refresh_program_logs);
  // Opens every granted channel whose name is not managed yet (as add_managed_channels). Never
  // removes a channel.
  boost::asio::awaitable<Status> update_managed_channels(SharedRefreshProgramLogs refresh_program_logs);
  // Opens the grants' channels side by side, each within its own connect bound, so that an
  // endpoint that stalls or fails holds up no other: each channel joins the map as soon as it is
  // open. A grant of another type fails and the grants after it are not tried. Returns when
  // every attempt has ended, with the first failure in the grants' order.
  boost::asio::awaitable<Status> add_managed_channels(std::vector<ChannelGrant> grants,
                                                      SharedRefreshProgramLogs refresh_program_logs);
  // Opens the grant's channel and puts it in the map (replacing one of the same name), then
  // clears RefreshProgramLogs so that log following restarts with it.
  boost::asio::awaitable<Status> add_managed_channel(ChannelGrant grant, SharedRefreshProgramLogs refresh_program_logs);

  boost::asio::awaitable<bool> is_managed(std::string channel_name) const;

  // One record on the program's channel. When it is not delivered, the program's resume
  // point is moved to `time` before the error is returned.
  boost::asio::awaitable<Status> send_program_log(std::string program_id, std::string text, std::string time);
  // Prepared record frames on the program's channel, in chunks of BATCH_CHUNK with a pause
  // between two chunks; the pause after the last one is left to the caller, to be taken
  // without the manager's lock. Ok only when every frame was written.
  boost::asio::awaitable<Status> send_program_batch_logs(std::string program_id, std::vector<std::string> frames);

  const SharedChannelMap& sockets() const { return sockets_; }
  // Notified when a frame arrives on any managed channel, and when a channel joins the map.
  const std::shared_ptr<sync::ChangeNotice>& arrivals() const { return arrivals_; }
  const ChannelOptions& options() const { return *options_; }

 private:
  boost::asio::awaitable<SharedChannel> channel_of(const std::string& program_id) const;

  std::shared_ptr<ChannelApiProvider> api_;
  SharedChannelMap sockets_;
  std::shared_ptr<sync::ChangeNotice> arrivals_;
  std::shared_ptr<const ChannelOptions> options_;
};

// The one manager that command and control builds and shares with deployments and log
// shipping; callers of its operations hold its lock.
using SharedChannelManager = std::shared_ptr<sync::AsyncGuarded<ChannelManager>>;

}  // namespace agent::channels
