#include "tunnel/consumer_serving.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "tunnel/forwarding.hpp"
#include "tunnel/messages.hpp"

namespace agent::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = net::WebSocketFrame::Kind;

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

}  // namespace

asio::awaitable<void> serve_connection(net::WebSocketConnection& consumer, const net::HttpOptions& forward_client,
                                       const WriterSender& sender, sync::AsyncEvent& producer_lost,
                                       Clock::duration ping_period) {
  using namespace asio::experimental::awaitable_operators;
  PingSchedule pings(ping_period);
  for (;;) {
    // Checked first, so that a steady stream of frames cannot hold the ping back.
    if (pings.due()) {
      if (!co_await pings.ping(consumer, "Ulvanto tunnel: consumer ping send failed")) co_return;
      continue;
    }
    // The next frame until the ping is due, or the loss of the producer, whichever comes first.
    // A frame taken just as the producer is lost is dropped unacknowledged; the broker delivers
    // it again on the next connection.
    auto woken = co_await (consumer.next_frame(pings.until_due()) || producer_lost.wait());
    if (woken.index() == 1) {
      log::error("Ulvanto tunnel: producer connection lost, reconnecting");
      co_return;
    }
    const auto& frame = std::get<0>(woken);
    if (!frame) continue;
    switch (frame->kind) {
      case Kind::Text:
        if (!co_await handle_consumer_text(frame->data, consumer, forward_client, sender)) co_return;
        break;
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
      default:  // pings are answered by the WebSocket layer; binary, ping and pong frames are ignored
        break;
    }
  }
}

}  // namespace agent::tunnel
