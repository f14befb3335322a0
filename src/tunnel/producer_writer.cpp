#include "tunnel/producer_writer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/logger.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/messages.hpp"

namespace agent::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = net::WebSocketFrame::Kind;

// Receipts need no answer: a wait for the next frame only wakes up this often when none comes.
constexpr auto RECEIPT_WINDOW = std::chrono::hours(1);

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
    default:  // pings are answered by the WebSocket layer; binary, ping and pong frames mean nothing here
      return true;
  }
}

// Returns when the producer connection ends.
asio::awaitable<void> read_receipts(net::WebSocketConnection& producer) {
  for (;;) {
    const auto frame = co_await producer.next_frame(RECEIPT_WINDOW);
    if (frame && !handle_producer_frame(*frame)) co_return;
  }
}

// Returns when a write or ping fails or every sender is gone.
asio::awaitable<void> write_queued(net::WebSocketConnection& producer, WriterEvents& events,
                                   Clock::duration ping_period) {
  PingSchedule pings(ping_period);
  for (;;) {
    if (pings.due()) {
      if (!co_await pings.ping(producer, "Ulvanto tunnel: producer ping send failed")) co_return;
      continue;
    }
    auto event = co_await events.pop_for(pings.until_due());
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

asio::awaitable<bool> PingSchedule::ping(net::WebSocketConnection& connection, std::string_view failure_line) {
  next_ += period_;
  std::string payload;
  const auto pinged = co_await connection.send_ping(std::move(payload));
  if (pinged) co_return true;
  log::error("{}", failure_line);
  co_return false;
}

bool stream_ended(const net::WebSocketFrame& end) {
  return end.kind == Kind::End && end.error == boost::asio::error::eof;
}

asio::awaitable<void> producer_writer(std::unique_ptr<net::WebSocketConnection> producer,
                                      std::shared_ptr<WriterEvents> events, std::shared_ptr<sync::AsyncEvent> producer_lost,
                                      Clock::duration ping_period) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first ends the other: a message taken from the queue as the connection ends
  // could not have been written anyway.
  co_await (read_receipts(*producer) || write_queued(*producer, *events, ping_period));
  log::debug("Ulvanto tunnel: writer task exiting");
  events->close();
  producer_lost->set();
  producer.reset();  // without a closing handshake
}

}  // namespace agent::tunnel
