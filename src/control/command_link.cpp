#include "control/command_link.hpp"

#include <boost/asio/this_coro.hpp>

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
constexpr auto READ_PAUSE = 100ms;
constexpr auto READ_WINDOW = 50ms;

asio::awaitable<std::unique_ptr<net::WebSocketConnection>> create_web_socket_client(const std::string& channel,
                                                                                     const std::string& token) {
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
  for (;; co_await sleep_for(CONNECT_CYCLE)) {
    if (co_await connection_mode->is_autonomous()) continue;
    // The slot stays locked through authentication and connection, so the other two tasks
    // never see a half-made connection.
    auto slot = co_await link->consumer_socket.lock();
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
    if (*slot) co_await link->consumer_pings_in_flight.store(0);
  }
}

asio::awaitable<void> ping_loop(SharedConnectionMode connection_mode, std::shared_ptr<CommandLink> link) {
  for (;;) {
    co_await sleep_for(PING_CYCLE);
    if (co_await connection_mode->is_autonomous()) continue;
    auto slot = co_await link->consumer_socket.lock();
    auto pings = co_await link->consumer_pings_in_flight.lock();
    if (!*slot) continue;
    const auto sent = co_await (*slot)->send_ping();
    if (!sent) {
      log::info("Could not send a ping: {}", sent.error());
      slot->reset();
      continue;
    }
    if (++*pings > MAX_LOST_PINGS) {
      log::info("Maximum pings of {} lost", MAX_LOST_PINGS);
      slot->reset();  // dropped without a close handshake
    }
  }
}

asio::awaitable<void> read_loop(SharedConnectionMode connection_mode, std::shared_ptr<CommandLink> link,
                                SharedRefreshProgramLogs refresh_program_logs, deploy::ProgramLogChannels channels) {
  for (;;) {
    co_await sleep_for(READ_PAUSE);
    if (co_await connection_mode->is_autonomous()) continue;
    auto slot = co_await link->consumer_socket.lock();
    if (!*slot) continue;
    const auto frame = co_await (*slot)->next_frame(READ_WINDOW);
    if (!frame) continue;
    switch (frame->kind) {
      case net::WebSocketFrame::Kind::Pong:
        co_await link->consumer_pings_in_flight.store(0);
        break;
      case net::WebSocketFrame::Kind::Text:
        co_await handle_command_frame(frame->data, **slot, refresh_program_logs, channels);
        break;
      default:  // the end of the connection is found by the ping cycle
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> handle_command_frame(const std::string& frame, net::WebSocketConnection& connection,
                                           const SharedRefreshProgramLogs& refresh_program_logs,
                                           const deploy::ProgramLogChannels& channels) {
  const auto command = read_command_frame(frame);
  if (!command) {
    log::report(command.error());
    co_return;
  }
  co_await dispatch_command(command->command_text, refresh_program_logs, channels);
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
  auto link = std::make_shared<CommandLink>();
  const auto executor = co_await asio::this_coro::executor;
  spawn_detached(executor, ping_loop(connection_mode, link), "ping_loop");
  spawn_detached(executor, connect_loop(connection_mode, link), "connect_loop");
  spawn_detached(executor, read_loop(connection_mode, link, refresh_program_logs, std::move(channels)), "read_loop");
}

}  // namespace agent::control
