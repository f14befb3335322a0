/*
 * Keeps one command-and-control WebSocket alive through three detached tasks that share a
 * CommandLink. The connect task fills an empty slot, the ping task empties it when a ping fails or
 * pings go unanswered, and the read task takes frames from it and runs each command before taking
 * the next. All three skip work while the connection mode is autonomous. The lost-ping count
 * restarts at zero on each new connection and on each pong.
 */
#include "control/command_link.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>

#include "core/endpoints.hpp"
#include "control/command_link_codec.hpp"
#include "control/dispatcher.hpp"
#include "control/online_state.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "sync/timers.hpp"

namespace agent::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sync::sleep_for;

constexpr auto CONNECT_CYCLE = 2s;
constexpr auto PING_CYCLE = 2s;

asio::awaitable<std::unique_ptr<net::WebSocketConnection>> create_web_socket_client(const std::string& channel,
                                                                                     const std::string& token) {
  // Each attempt draws a new random suffix for the URL.
  const std::string url =
      consumer_url(endpoints::broker_consumer, channel, random_subscription_suffix(), token);
  auto connection = co_await net::connect_websocket(url);
  if (!connection) {
    log::error("Could not create web socket connection: {}", connection.error());
    co_return nullptr;
  }
  log::info("Websocket connection created successfully");
  co_return std::move(*connection);
}

asio::awaitable<void> connect_loop(SharedConnectionMode connection_mode, std::shared_ptr<CommandLink> link) {
  // The sleep sits in the loop's step, so the first attempt runs at once and every continue waits
  // two seconds before the next try.
  for (;; co_await sleep_for(CONNECT_CYCLE)) {
    if (co_await connection_mode->is_autonomous()) continue;
    // The slot stays locked through authentication and connection, so the other two tasks
    // never see a half-made connection.
    auto slot = co_await link->consumer_socket.lock();
    // A connection already stored, even one that has ended, is left for the ping task to drop.
    if (*slot) continue;
    log::info("Reconnecting");
    const auto credentials = co_await authenticate_to_cloud();
    if (!credentials) {
      log::error("Cannot connect to API to open command and control link.");
      continue;
    }
    log::info("Connecting to command and control channel {} at {}", credentials->channel,
              endpoints::broker_consumer);
    *slot = co_await create_web_socket_client(credentials->channel, credentials->token);
    if (!*slot) continue;
    // The counter is cleared before the notice, and the notice wakes a read task that is waiting
    // for a connection.
    co_await link->consumer_pings_in_flight.store(0);
    link->connection_stored.notify();
  }
}

asio::awaitable<void> ping_loop(SharedConnectionMode connection_mode, std::shared_ptr<CommandLink> link) {
  for (;;) {
    co_await sleep_for(PING_CYCLE);
    if (co_await connection_mode->is_autonomous()) continue;
    auto slot = co_await link->consumer_socket.lock();
    // Both locks are held across the ping, so a pong handled by the read task, which needs the
    // slot, cannot clear the counter between the send and the increment.
    auto pings = co_await link->consumer_pings_in_flight.lock();
    if (!*slot) continue;
    const auto sent = co_await (*slot)->send_ping();
    if (!sent) {
      log::info("Could not send a ping: {}", sent.error());
      slot->reset();
      continue;
    }
    // With MAX_LOST_PINGS at 3, pings one to three without a pong keep the connection. The fourth
    // raises the count to 4 and drops the connection, and the connect task replaces it on a later
    // cycle.
    if (++*pings > MAX_LOST_PINGS) {
      log::info("Maximum pings of {} lost", MAX_LOST_PINGS);
      slot->reset();  // dropped without a close handshake
    }
  }
}

// One frame taken from the connection in the slot, which the caller holds locked.
asio::awaitable<void> handle_frame(const net::WebSocketFrame& frame, CommandLink& link,
                                   net::WebSocketConnection& connection,
                                   const SharedRefreshProgramLogs& refresh_program_logs,
                                   const deploy::ProgramLogChannels& channels) {
  // Pongs clear the lost-ping count and text frames carry commands; every other kind is ignored
  // here, and End is dealt with by the read loop before this call.
  switch (frame.kind) {
    case net::WebSocketFrame::Kind::Pong:
      co_await link.consumer_pings_in_flight.store(0);
      break;
    case net::WebSocketFrame::Kind::Text:
      co_await handle_command_frame(frame.data, connection, refresh_program_logs, channels);
      break;
    default:
      break;
  }
}

// Takes each frame as soon as it has arrived, one at a time: the slot is locked only while a
// frame is handled, so pings and reconnects wait for a command and never for a quiet link.
asio::awaitable<void> read_loop(SharedConnectionMode connection_mode, std::shared_ptr<CommandLink> link,
                                SharedRefreshProgramLogs refresh_program_logs, deploy::ProgramLogChannels channels) {
  for (;;) {
    // Versions first: a change after the look ends the wait for it at once.
    const auto mode_seen = connection_mode->version();
    const auto stored_seen = link->connection_stored.version();
    if (co_await connection_mode->is_autonomous()) {
      co_await connection_mode->changed_since(mode_seen);
      continue;
    }
    // Asio awaitables are lazy, so the wait chosen inside the block starts only at the await
    // below, after the slot has been unlocked.
    std::optional<asio::awaitable<void>> wait;
    {
      auto slot = co_await link->consumer_socket.lock();
      std::optional<net::WebSocketFrame> frame;
      if (*slot) frame = co_await (*slot)->next_frame(0s);
      if (!*slot || (frame && frame->kind == net::WebSocketFrame::Kind::End)) {
        // No connection, or one that has ended: nothing comes before the next connection (the
        // ping cycle drops an ended one).
        wait = link->connection_stored.changed_since(stored_seen);
      } else if (!frame) {
        wait = (*slot)->frame_ready();
      } else {
        // The command runs with the slot still locked, so pings and reconnects wait until it has
        // finished and been acknowledged.
        co_await handle_frame(*frame, *link, **slot, refresh_program_logs, channels);
      }
    }
    if (wait) co_await std::move(*wait);
  }
}

}  // namespace

asio::awaitable<void> handle_command_frame(const std::string& frame, net::WebSocketConnection& connection,
                                           const SharedRefreshProgramLogs& refresh_program_logs,
                                           const deploy::ProgramLogChannels& channels) {
  const auto command = read_command_frame(frame);
  if (!command) {
    // An undecodable frame is logged at the level its error carries and gets no acknowledgement.
    log::report(command.error());
    co_return;
  }
  co_await dispatch_command(command->command_text, refresh_program_logs, channels);
  // The acknowledgement goes out only after the handler has returned; a failed send is logged and
  // not retried.
  if (!should_acknowledge(command->command_text)) co_return;
  const auto sent = co_await connection.send_text(encode_acknowledgement(command->message_id));
  if (sent) {
    log::info("Sent ACK for message");
  } else {
    log::error("Failed to send ACK: {}", sent.error());
  }
}

asio::awaitable<void> start_command_link(SharedConnectionMode connection_mode,
                                         SharedRefreshProgramLogs refresh_program_logs,
                                         deploy::ProgramLogChannels channels) {
  // Each task holds the link by shared pointer, so it lives as long as any of the three runs.
  auto link = std::make_shared<CommandLink>();
  const auto executor = co_await asio::this_coro::executor;
  spawn_detached(executor, ping_loop(connection_mode, link), "ping_loop");
  spawn_detached(executor, connect_loop(connection_mode, link), "connect_loop");
  spawn_detached(executor, read_loop(connection_mode, link, refresh_program_logs, std::move(channels)), "read_loop");
}

}  // namespace agent::control
