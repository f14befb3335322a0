#include "channels/channel_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "positions/positions_async.hpp"
#include "sync/timers.hpp"

namespace agent::channels {
namespace asio = boost::asio;
namespace {

using Snapshot = std::vector<SharedChannel>;

// The channels as they are now, in the map's order, into `out`. The passes work on this copy
// so that they hold the map only for the copy, not through their waits on the channels;
// `out` keeps its storage from pass to pass.
asio::awaitable<void> take_snapshot(const SharedChannelMap& sockets, Snapshot& out) {
  out.clear();
  auto map = co_await sockets->lock();
  for (const auto& entry : *map) out.push_back(entry.second);
}

// Removes the channel unless its name has been given to a new channel meanwhile.
asio::awaitable<void> remove_channel(const SharedChannelMap& sockets, const SharedChannel& channel) {
  auto map = co_await sockets->lock();
  const auto found = map->find(channel->name);
  if (found != map->end() && found->second == channel) map->erase(found);
}

asio::awaitable<void> set_refresh_tailing(const std::string& program_id, bool frozen, const ChannelOptions& options) {
  std::function<void(positions::LogPositions&)> freeze = [frozen](positions::LogPositions& positions) {
    positions.refresh_tailing = frozen;
  };
  co_await positions::change_log_positions(program_id, options.positions_dir, std::move(freeze));
}

// One channel's turn in a keep-alive pass, under its socket lock alone. False when the channel
// is to be removed: the caller takes the map for that only after the socket is released, since a
// sender may hold the map while it waits for this very socket.
asio::awaitable<bool> ping_or_give_up(Channel& channel, const ChannelOptions& options, asio::steady_timer& timer) {
  auto socket = co_await channel.socket.lock();
  if (socket->pings_in_flight >= MAX_PINGS_IN_FLIGHT) {
    log::debug("Channel '{}' failed to respond after {} pings. Removing it.", channel.name, socket->pings_in_flight);
    co_return false;
  }
  if (!co_await socket->stream->send_ping()) co_return false;
  if (socket->pings_in_flight > 0) {
    co_await set_refresh_tailing(channel.program_id, true, options);
    log::debug("Instructed to re-position the logs for program_id {}", channel.program_id);
    timer.expires_after(options.timings.reposition_pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  ++socket->pings_in_flight;
  co_return true;
}

}  // namespace

std::string pings_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
  std::size_t name_width = std::string_view("Channel").size();
  std::size_t count_width = std::string_view("Pings in flight").size();
  std::vector<std::pair<std::string, std::string>> cells{{"Channel", "Pings in flight"}};
  for (const auto& [name, count] : rows) {
    cells.emplace_back(name, std::to_string(count));
    name_width = std::max(name_width, name.size());
    count_width = std::max(count_width, cells.back().second.size());
  }
  const std::string rule = fmt::format("+{}+{}+", std::string(name_width + 2, '-'), std::string(count_width + 2, '-'));
  std::string table = rule;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    table += fmt::format("\n| {:<{}} | {:<{}} |", cells[i].first, name_width, cells[i].second, count_width);
    if (i == 0) table += "\n" + rule;
  }
  table += "\n" + rule;
  return table;
}

asio::awaitable<void> handle_channels(ChannelManager manager, SharedRefreshProgramLogs refresh_program_logs) {
  sync::PeriodicTimer timer(co_await asio::this_coro::executor, manager.options().timings.resync_period);
  // The task's own manager and mutex: no other task locks them.
  sync::AsyncGuarded<ChannelManager> own(std::move(manager));
  for (;;) {
    co_await timer.tick();
    auto locked = co_await own.lock();
    const auto updated = co_await locked->update_managed_channels(refresh_program_logs);
    if (!updated) log::debug("Failed to update managed channels: {}", updated.error());
  }
}

asio::awaitable<void> handle_keep_alives(SharedChannelMap sockets, std::shared_ptr<const ChannelOptions> options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Snapshot channels;
  std::vector<std::pair<std::string, std::uint16_t>> rows;
  for (;;) {
    log::debug("Pinging program channels.");
    timer.expires_after(options->timings.keep_alive_wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_await take_snapshot(sockets, channels);

    if (log::enabled(log::Level::Debug)) {
      rows.clear();
      for (const auto& channel : channels) {
        const auto socket = co_await channel->socket.lock();
        rows.emplace_back(channel->name, socket->pings_in_flight);
      }
      log::debug("\n{}", pings_table(rows));
    }

    for (const auto& channel : channels) {
      if (!co_await ping_or_give_up(*channel, *options, timer)) co_await remove_channel(sockets, channel);
    }
    channels.clear();  // a removed channel's connection closes now, not a pass later
  }
}

asio::awaitable<void> handle_message_processing(SharedChannelMap sockets, std::shared_ptr<sync::ChangeNotice> arrivals,
                                                std::shared_ptr<const ChannelOptions> options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Snapshot channels;
  for (;;) {
    // Taken before the pass looks: a frame that arrives meanwhile ends the wait below at once.
    const auto seen = arrivals->version();
    co_await take_snapshot(sockets, channels);
    bool took = false;
    for (const auto& channel : channels) {
      auto socket = co_await channel->socket.lock();
      const auto frame = socket->stream->try_next_frame();
      if (!frame || frame->kind == net::WebSocketFrame::Kind::End) continue;  // left to the keep-alive
      took = true;
      // Any frame shows the cloud alive, its own pings too (the WebSocket layer answers them).
      socket->pings_in_flight = 0;
      switch (frame->kind) {
        case net::WebSocketFrame::Kind::Text:
          co_await set_refresh_tailing(channel->program_id, false, *options);
          break;
        case net::WebSocketFrame::Kind::Pong:
          break;
        default:
          log::debug("Unsupported message type received on channel {}.", channel->name);
      }
    }
    channels.clear();  // a removed channel's connection closes while the task waits
    if (took) {
      timer.expires_after(options->timings.inbound_pause);
      co_await timer.async_wait(asio::use_awaitable);
    } else {
      co_await arrivals->changed_since(seen);
    }
  }
}

}  // namespace agent::channels
