/*
 * Keeps the agent's tunnel connected. A loop waits out autonomous mode, authorises, opens consumer
 * and producer WebSockets, serves until the connection ends, and then reconnects. Backoff spaces
 * out the retries after failures and after disconnects, and it is reset only once both sockets are
 * open. For each connection, a detached producer_writer task owns the producer socket and shares a
 * writer queue and a producer-lost event with serve_connection. Both of those are made fresh for
 * every connection.
 */
#include "tunnel/tunnel_task.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "cloud/agent_api.hpp"
#include "config/agent_config.hpp"
#include "core/endpoints.hpp"
#include "core/logger.hpp"
#include "net/websocket.hpp"
#include "core/spawn.hpp"
#include "sync/timers.hpp"
#include "tunnel/consumer_serving.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/forwarding.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/producer_writer.hpp"

namespace agent::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Backoff {
 public:
  // Example with first 1 s and most 30 s: successive pauses wait 1, 2, 4, 8, 16, 30, 30 seconds.
  Backoff(Clock::duration first, Clock::duration most) : first_(first), most_(most), current_(first) {}
  asio::awaitable<void> pause() {
    co_await sync::sleep_for(current_);
    current_ = std::min<Clock::duration>(current_ * 2, most_);
  }
  void reset() { current_ = first_; }
  // The wait the next pause will use, truncated to whole seconds, for the disconnect line.
  long long seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(current_).count(); }

 private:
  Clock::duration first_;
  Clock::duration most_;
  Clock::duration current_;
};

net::WebSocketOptions tunnel_socket_options() {
  net::WebSocketOptions options;
  options.max_message_size = TUNNEL_MAX_MESSAGE;
  return options;
}

}  // namespace

asio::awaitable<void> run_tunnel(SharedConnectionMode connection_mode, TunnelTimings timings) {
  const std::string agent_id = config::AgentConfig::load().get_agent_id();
  // An empty id ends the task for good; there is no retry.
  if (agent_id.empty()) {
    log::error("Ulvanto tunnel: no agent_id configured, not starting");
    co_return;
  }
  log::info("Ulvanto tunnel starting for agent_id={}", agent_id);
  const net::HttpOptions forward_client = forward_http_options();
  const auto executor = co_await asio::this_coro::executor;
  Backoff backoff(timings.first_backoff, timings.max_backoff);

  for (;;) {
    // Autonomous mode is rechecked at its own fixed interval and does not touch the backoff.
    if (co_await connection_mode->is_autonomous()) {
      log::debug("Ulvanto tunnel: autonomous mode, waiting...");
      co_await sync::sleep_for(timings.autonomous_recheck);
      continue;
    }
    // The configuration is reloaded on every attempt, so a change takes effect at the next
    // authorisation.
    const cloud::AgentApi api(config::AgentConfig::load());
    const auto credentials = co_await api.authorize();
    if (!credentials) {
      log::error("Ulvanto tunnel: auth failed, retrying...");
      co_await backoff.pause();
      continue;
    }
    const auto& tokens = credentials->tunnel_credentials;
    log::info("Ulvanto tunnel connecting consumer={} producer=ulvanto-upstream", request_topic(agent_id));
    const std::string consumer_url = tunnel_consumer_url(endpoints::broker_consumer, agent_id, tokens.consumer_token);
    auto consumer = co_await net::connect_websocket(consumer_url, tunnel_socket_options());
    if (!consumer) {
      log::error("Ulvanto tunnel: consumer connect failed: {}", without_url(consumer.error().message, consumer_url));
      co_await backoff.pause();
      continue;
    }
    const std::string producer_url = tunnel_producer_url(endpoints::broker_producer, tokens.producer_token);
    auto producer = co_await net::connect_websocket(producer_url, tunnel_socket_options());
    if (!producer) {
      log::error("Ulvanto tunnel: producer connect failed: {}", without_url(producer.error().message, producer_url));
      // Drops the open consumer so a failed producer connect does not leave it behind across
      // retries.
      consumer->reset();
      co_await backoff.pause();
      continue;
    }
    // Reset only once both sockets are open, so alternating failures keep growing the wait.
    backoff.reset();
    log::info("Ulvanto tunnel connected");

    auto producer_lost = std::make_shared<sync::AsyncEvent>(executor);
    auto events = std::make_shared<WriterEvents>(executor, WRITER_QUEUE_CAPACITY);
    // The writer takes ownership of the producer socket. When it exits it closes the queue and
    // sets producer_lost.
    spawn_detached(executor, producer_writer(std::move(*producer), events, producer_lost, timings.ping_period),
                   "producer_writer");
    {
      // The block bounds the sender's life. The writer also stops once every sender is gone.
      const WriterSender sender(std::move(events));
      co_await serve_connection(**consumer, forward_client, sender, *producer_lost, timings.ping_period);
      log::info("Ulvanto tunnel disconnected, reconnecting in {}s...", backoff.seconds());
      // The pause also follows a normal disconnect, so reconnects are always spaced by the current
      // wait.
      co_await backoff.pause();
    }
    consumer->reset();  // without a closing handshake
  }
}

}  // namespace agent::tunnel
