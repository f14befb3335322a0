#include "tunnel/producer_writer.hpp"

#include <boost/asio/error.hpp>

#include "core/logger.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/messages.hpp"

namespace agent::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = net::WebSocketFrame::Kind;

// How long the writer waits for a queued message before it looks at the producer's frames.
constexpr auto FRAME_CHECK = std::chrono::milliseconds(50);

// False when the frame ends the writer.
bool handle_producer_frame(const net::WebSocketFrame& frame) {
  switch (frame.kind) {
    case Kind::Text:
      log::debug("Ulvanto tunnel: producer ack receipt: {}", receipt_excerpt(frame.data));
      return true;
    case Kind::Close:
      log::warn("Ulvanto tunnel: producer received Close frame: {}",
                frame.data.empty() ? std::string("None") : fmt::format("reason \"{}\"", frame.data));
      return false;
    case Kind::End:
      if (stream_ended(frame)) {
        log::debug("Ulvanto tunnel: producer stream ended");
      } else {
        log::error("Ulvanto tunnel: producer read error: {}", frame.data);
      }
      return false;
    default:  // pings are answered by the WebSocket layer; binary and pong frames mean nothing here
      return true;
  }
}

asio::awaitable<void> write_until_exit(net::WebSocketConnection& producer, WriterEvents& events) {
  PingSchedule pings;
  for (;;) {
    const auto pinged = co_await pings.ping_if_due(producer, "Ulvanto tunnel: producer ping send failed");
    if (pinged == PingSchedule::Outcome::Failed) co_return;
    if (pinged == PingSchedule::Outcome::Sent) continue;
    if (const auto frame = co_await producer.next_frame(Clock::duration::zero())) {
      if (!handle_producer_frame(*frame)) co_return;
      continue;
    }
    auto event = co_await events.pop_for(std::min<Clock::duration>(pings.until_due(), FRAME_CHECK));
    if (!event) continue;
    if (!event->text) {
      log::debug("Ulvanto tunnel: all writer senders dropped");
      co_return;
    }
    if (event->text->size() > LARGE_MESSAGE_BYTES) {
      log::info("Ulvanto tunnel: writing large message to producer sink ({})",
                describe_large_message(event->text->size()));
    }
    const auto written = co_await producer.send_text(std::move(*event->text));
    if (!written) {
      log::error("Ulvanto tunnel: producer sink write failed: {}", written.error());
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<PingSchedule::Outcome> PingSchedule::ping_if_due(net::WebSocketConnection& connection,
                                                                 std::string_view failure_line) {
  if (until_due() > Clock::duration::zero()) co_return Outcome::NotDue;
  next_ += TUNNEL_PING_PERIOD;
  std::string payload;
  const auto pinged = co_await connection.send_ping(std::move(payload));
  if (pinged) co_return Outcome::Sent;
  log::error("{}", failure_line);
  co_return Outcome::Failed;
}

bool stream_ended(const net::WebSocketFrame& end) {
  return end.kind == Kind::End && end.error == boost::asio::error::eof;
}

asio::awaitable<void> producer_writer(std::unique_ptr<net::WebSocketConnection> producer,
                                      std::shared_ptr<WriterEvents> events,
                                      std::shared_ptr<std::atomic<bool>> producer_lost) {
  co_await write_until_exit(*producer, *events);
  log::debug("Ulvanto tunnel: writer task exiting");
  events->close();
  producer_lost->store(true);
  producer.reset();  // without a closing handshake
}

}  // namespace agent::tunnel
