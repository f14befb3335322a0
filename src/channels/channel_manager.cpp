/*
 * Keeps one open WebSocket per granted program log channel, keyed by channel name in a map behind
 * an async lock. initialize fetches the grants, opens them and starts the keep-alive,
 * channel-watching and inbound tasks, which share the map, the arrivals notice and the options
 * through shared pointers. update_managed_channels opens only names not yet managed, and each
 * successful open clears the refresh flag. Sending finds a channel by program id and writes under
 * that channel's own socket lock.
 */
#include "channels/channel_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <iterator>

#include "channels/channel_tasks.hpp"
#include "channels/log_record.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "positions/positions_async.hpp"
#include "sync/timers.hpp"

namespace agent::channels {
namespace asio = boost::asio;

namespace {

// The inbound pass looks only at what kind of frame came, so a channel holds no payloads; it
// waits for a frame on any channel through the shared arrivals notice.
net::WebSocketOptions channel_socket_options(const ChannelTimings& timings,
                                             std::shared_ptr<sync::ChangeNotice> arrivals) {
  net::WebSocketOptions options;
  options.connect_timeout = timings.connect_timeout;
  options.keep_payloads = false;
  options.frame_arrivals = std::move(arrivals);
  return options;
}

}  // namespace

// The map, the notice and the options sit behind shared pointers so the detached tasks can hold
// them alongside the manager.
ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api, ChannelOptions options)
    : api_(std::move(api)),
      sockets_(std::make_shared<sync::AsyncGuarded<ChannelMap>>()),
      arrivals_(std::make_shared<sync::ChangeNotice>()),
      options_(std::make_shared<const ChannelOptions>(std::move(options))) {}

asio::awaitable<Status> ChannelManager::initialize(SharedRefreshProgramLogs refresh_program_logs) {
  Status outcome = Ok{};
  auto grants = co_await api_->get_channel_grants();
  if (!grants) {
    // A failed grants call is still followed by the background tasks below; the error is returned
    // only after they are started.
    outcome = channel_error(ChannelProviderErr::NoGrants,
                            "Failed to retrieve channel grants during initialisation. The API returned no data.");
  } else {
    outcome = co_await add_managed_channels(std::move(*grants), refresh_program_logs);
  }
  const auto executor = co_await asio::this_coro::executor;
  spawn_detached(executor, handle_keep_alives(sockets_, options_), "handle_keep_alives");
  spawn_detached(executor, handle_channels(*this, refresh_program_logs), "handle_channels");
  spawn_detached(executor, handle_message_processing(sockets_, arrivals_, options_), "handle_message_processing");
  co_return outcome;
}

asio::awaitable<Status> ChannelManager::update_managed_channels(SharedRefreshProgramLogs refresh_program_logs) {
  auto grants = co_await api_->get_channel_grants();
  if (!grants) co_return channel_error(ChannelProviderErr::NoGrants, "No channel grants found.");
  std::vector<ChannelGrant> discovered;
  // A linear scan of this round's picks; grants are matched by name only.
  const auto already_discovered = [&discovered](const std::string& name) {
    return std::any_of(discovered.begin(), discovered.end(),
                       [&name](const ChannelGrant& grant) { return grant.channel_name == name; });
  };
  for (auto& grant : *grants) {
    // A changed URL or program is not looked at; a name granted twice is opened once.
    if (already_discovered(grant.channel_name) || co_await is_managed(grant.channel_name)) continue;
    log::info("New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    // A grant of another type is still collected, so add_managed_channels reports it as an error
    // to the caller.
    const bool other_type = grant.channel_type.type != PROGRAM_LOG_CHANNEL_TYPE;
    discovered.push_back(std::move(grant));
    if (other_type) break;  // the grants after it are not looked at
  }
  co_return co_await add_managed_channels(std::move(discovered), refresh_program_logs);
}

asio::awaitable<Status> ChannelManager::add_managed_channels(std::vector<ChannelGrant> grants,
                                                             SharedRefreshProgramLogs refresh_program_logs) {
  const auto other_type = std::find_if(grants.begin(), grants.end(), [](const ChannelGrant& grant) {
    return grant.channel_type.type != PROGRAM_LOG_CHANNEL_TYPE;
  });
  // Everything past the first grant of another type is dropped, e.g. types [log, other, log] keep
  // the first two. The kept one then fails with UnknownWebSocketTypeReturned.
  if (other_type != grants.end()) grants.erase(std::next(other_type), grants.end());  // it fails at once
  if (grants.empty()) co_return Ok{};
  const auto executor = co_await asio::this_coro::executor;
  using Attempt = decltype(asio::co_spawn(executor, add_managed_channel(ChannelGrant{}, refresh_program_logs),
                                          asio::deferred));
  std::vector<Attempt> attempts;
  attempts.reserve(grants.size());
  for (auto& grant : grants) {
    attempts.push_back(asio::co_spawn(executor, add_managed_channel(std::move(grant), refresh_program_logs),
                                      asio::deferred));
  }
  // wait_for_all lets every connect finish even when one fails early, so the channels that did
  // open are kept in the map.
  auto [completion_order, exceptions, outcomes] =
      co_await asio::experimental::make_parallel_group(std::move(attempts))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& exception : exceptions) {
    // An exception from any attempt is raised again here, ahead of any Status error.
    if (exception) std::rethrow_exception(exception);
  }
  for (auto& added : outcomes) {  // in the grants' order
    // The result is the first failure in grants order, not the first to finish: with [a fails
    // late, b fails early] the caller sees a's error.
    if (!added) co_return std::move(added);
  }
  co_return Ok{};
}

asio::awaitable<Status> ChannelManager::add_managed_channel(ChannelGrant grant,
                                                            SharedRefreshProgramLogs refresh_program_logs) {
  // The one grant of another type left by add_managed_channels stops here, before any connect.
  if (grant.channel_type.type != PROGRAM_LOG_CHANNEL_TYPE) {
    co_return channel_error(ChannelProviderErr::UnknownWebSocketTypeReturned, grant.channel_type.type);
  }
  // Connected before the map is locked: a slow or silent endpoint must not hold up the sends
  // and keep-alives of every other channel for the length of the connect bound.
  auto connection = co_await net::connect_websocket(grant.url, channel_socket_options(options_->timings, arrivals_));
  // A failed connect leaves the map untouched and returns the socket error's message as the
  // detail.
  if (!connection) co_return channel_error(ChannelProviderErr::WebSocketConnErr, connection.error().message);
  auto channel = std::make_shared<Channel>(grant.channel_name, std::move(grant.channel_type.program_id),
                                           std::move(*connection));
  {
    auto map = co_await sockets_->lock();
    // insert_or_assign replaces a channel already under this name. The block ends the lock before
    // the notice and the flag store.
    map->insert_or_assign(std::move(grant.channel_name), std::move(channel));
  }
  arrivals_->notify();  // a frame that came before the channel joined the map is taken now
  // Cleared after each successful open, so a group where one channel opened leaves the flag false
  // even if another failed.
  co_await refresh_program_logs->store(false);
  co_return Ok{};
}

// Taking the name by value keeps it in the coroutine frame across the wait for the lock.
asio::awaitable<bool> ChannelManager::is_managed(std::string channel_name) const {
  auto map = co_await sockets_->lock();
  co_return map->contains(channel_name);
}

asio::awaitable<SharedChannel> ChannelManager::channel_of(const std::string& program_id) const {
  auto map = co_await sockets_->lock();
  for (const auto& [name, channel] : *map) {
    // Returns the first channel in map order with this program id, or null when none has it.
    if (channel->program_id == program_id) co_return channel;
  }
  co_return nullptr;
}

asio::awaitable<Status> ChannelManager::send_program_log(std::string program_id, std::string text, std::string time) {
  auto map = co_await sockets_->lock();
  // Stays NoChannelFound unless a matching channel is reached; only the first channel with this
  // program id is tried.
  Status outcome = channel_error(ChannelProviderErr::NoChannelFound, program_id);
  for (const auto& [name, channel] : *map) {
    if (channel->program_id != program_id) continue;
    // The map lock stays held through the send, so other channels' sends wait for this one.
    auto socket = co_await channel->socket.lock();
    const auto frame = create_payload(text, time);
    if (!frame) co_return Ok{};  // the callers pass the engine's or the agent's own times
    auto sent = co_await socket->stream->send_text(*frame);
    if (sent) {
      log::debug("sent PROGRAM_LOG: {} with the timestamp: {}", text, time);
      co_return Ok{};
    }
    outcome = channel_error(ChannelProviderErr::CannotSendMsgErr, sent.error().message);
    break;
  }
  // The log position is written only on the paths that fall out of the loop: no channel, or a
  // failed send. A successful send returns before it.
  co_await positions::update_log_position_async(std::move(program_id), std::move(time), options_->positions_dir);
  co_return outcome;
}

asio::awaitable<Status> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                std::vector<std::string> frames) {
  // channel_of releases the map lock on return, so the batch holds only this channel's socket
  // lock.
  const SharedChannel channel = co_await channel_of(program_id);
  if (!channel) co_return channel_error(ChannelProviderErr::NoChannelFound, program_id);
  auto socket = co_await channel->socket.lock();
  const std::size_t count = frames.size();
  // Frames go in chunks of BATCH_CHUNK: with count = 2 * BATCH_CHUNK + 1 there are three sends and
  // two pauses, before the second and the third.
  for (std::size_t start = 0; start < count; start += BATCH_CHUNK) {
    // The pause after the last chunk is the caller's, taken once the locks are released: held
    // under the manager's lock it would hold up every other program's sending.
    if (start > 0) co_await sync::sleep_for(options_->timings.chunk_pause);
    const auto first = frames.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = frames.begin() + static_cast<std::ptrdiff_t>(std::min(count, start + BATCH_CHUNK));
    // Written whole, then flushed once.
    auto sent = co_await socket->stream->send_texts(
        std::vector<std::string>(std::make_move_iterator(first), std::make_move_iterator(last)));
    // A failed chunk ends the batch; chunks already written stay sent and the rest are not sent.
    if (!sent) co_return channel_error(ChannelProviderErr::CannotSendMsgErr, sent.error().message);
  }
  log::debug("Sent {} logs for batching.", count);
  co_return Ok{};
}

}  // namespace agent::channels
