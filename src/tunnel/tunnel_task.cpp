#include "tunnel/tunnel_task.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>

#include "cloud/agent_api.hpp"
#include "config/agent_config.hpp"
#include "core/endpoints.hpp"
#include "core/logger.hpp"
#include "net/websocket.hpp"
#include "core/spawn.hpp"
#include "sync/timers.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/forwarding.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/producer_writer.hpp"

namespace agent::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = net::WebSocketFrame::Kind;

// How often serving looks at the producer-lost flag while no consumer frame arrives.
constexpr auto LOST_CHECK = std::chrono::milliseconds(100);

class Backoff {
 public:
  asio::awaitable<void> pause() {
    co_await sync::sleep_for(current_);
    current_ = std::min<Clock::duration>(current_ * 2, MAX_BACKOFF);
  }
  void reset() { current_ = FIRST_BACKOFF; }
  long long seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(current_).count(); }

 private:
  Clock::duration current_ = FIRST_BACKOFF;
};

net::WebSocketOptions tunnel_socket_options() {
  net::WebSocketOptions options;
  options.max_message_size = TUNNEL_MAX_MESSAGE;
  return options;
}

// False when the connection must be re-made.
asio::awaitable<bool> handle_consumer_text(const std::string& frame, net::WebSocketConnection& consumer,
                                           const net::HttpOptions& forward_client, const WriterSender& sender) {
  // The frame itself carries the tunnelled request's headers and body, credentials included.
  log::debug("Ulvanto tunnel: raw frame: {} bytes", frame.size());
  auto unwrapped = unwrap_from_pulsar(frame);
  if (!unwrapped) {
    log::warn("Ulvanto tunnel: failed to unwrap message: {}", unwrapped.error());
    co_return true;
  }
  std::string ack = encode_tunnel_acknowledgement(unwrapped->message_id);
  const auto acknowledged = co_await consumer.send_text(std::move(ack));
  if (!acknowledged) {
    log::error("Ulvanto tunnel: failed to ack, reconnecting");
    co_return false;
  }
  if (auto* request = std::get_if<TunnelRequest>(&unwrapped->message)) {
    spawn_detached(co_await asio::this_coro::executor, forward_request(std::move(*request), forward_client, sender),
                         "tunnel_forward");
  }
  co_return true;
}

// Serves until an event calls for a reconnect.
asio::awaitable<void> serve_connection(net::WebSocketConnection& consumer, const net::HttpOptions& forward_client,
                                       const WriterSender& sender, const std::atomic<bool>& producer_lost) {
  PingSchedule pings;
  for (;;) {
    const auto pinged = co_await pings.ping_if_due(consumer, "Ulvanto tunnel: consumer ping send failed");
    if (pinged == PingSchedule::Outcome::Failed) co_return;
    if (pinged == PingSchedule::Outcome::Sent) continue;
    if (producer_lost.load()) {
      log::error("Ulvanto tunnel: producer connection lost, reconnecting");
      co_return;
    }
    const auto frame = co_await consumer.next_frame(std::min<Clock::duration>(pings.until_due(), LOST_CHECK));
    if (!frame) continue;
    switch (frame->kind) {
      case Kind::Text:
      {
        const bool serving = co_await handle_consumer_text(frame->data, consumer, forward_client, sender);
        if (!serving) co_return;
        break;
      }
      case Kind::Close:
        log::info("Ulvanto tunnel: consumer closed");
        co_return;
      case Kind::End:
        if (stream_ended(*frame)) {
          log::info("Ulvanto tunnel: consumer stream ended");
        } else {
          log::error("Ulvanto tunnel: consumer error: {}", frame->data);
        }
        co_return;
      default:  // pings are answered by the WebSocket layer; binary and pong frames are ignored
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> run_tunnel(SharedConnectionMode connection_mode) {
  const std::string agent_id = config::AgentConfig::load().get_agent_id();
  if (agent_id.empty()) {
    log::error("Ulvanto tunnel: no agent_id configured, not starting");
    co_return;
  }
  log::info("Ulvanto tunnel starting for agent_id={}", agent_id);
  const net::HttpOptions forward_client = forward_http_options();
  const auto executor = co_await asio::this_coro::executor;
  Backoff backoff;

  for (;;) {
    if (co_await connection_mode->is_autonomous()) {
      log::debug("Ulvanto tunnel: autonomous mode, waiting...");
      co_await sync::sleep_for(AUTONOMOUS_RECHECK);
      continue;
    }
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
      consumer->reset();
      co_await backoff.pause();
      continue;
    }
    backoff.reset();
    log::info("Ulvanto tunnel connected");

    auto producer_lost = std::make_shared<std::atomic<bool>>(false);
    auto events = std::make_shared<WriterEvents>(executor, WRITER_QUEUE_CAPACITY);
    spawn_detached(executor, producer_writer(std::move(*producer), events, producer_lost), "producer_writer");
    {
      const WriterSender sender(std::move(events));
      co_await serve_connection(**consumer, forward_client, sender, *producer_lost);
      log::info("Ulvanto tunnel disconnected, reconnecting in {}s...", backoff.seconds());
      co_await backoff.pause();
    }
    consumer->reset();  // without a closing handshake
  }
}

}  // namespace agent::tunnel
