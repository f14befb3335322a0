#pragma once
// The only writer of a tunnel producer connection: publishes the queued answers, pings the
// broker every 60 s and reads its receipts. On exit it closes the queue and sets the
// producer-lost event.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "net/websocket.hpp"
#include "sync/async_event.hpp"
#include "tunnel/writer_queue.hpp"

namespace agent::tunnel {

inline constexpr auto TUNNEL_PING_PERIOD = std::chrono::seconds(60);

// The keep-alive of one tunnel connection: a ping every period, the first one a period after
// the schedule starts.
class PingSchedule {
 public:
  explicit PingSchedule(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool due() const { return std::chrono::steady_clock::now() >= next_; }
  // How long until the next ping is due; zero or less when it is due.
  std::chrono::steady_clock::duration until_due() const { return next_ - std::chrono::steady_clock::now(); }
  // Sends a ping and schedules the next; on a failed send logs `failure_line` at error level
  // and returns false.
  boost::asio::awaitable<bool> ping(net::WebSocketConnection& connection, std::string_view failure_line);

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// Whether an End frame tells of the peer ending the stream without a close frame, rather than of
// a read error.
bool stream_ended(const net::WebSocketFrame& end);

// Runs until the producer connection ends, a write or ping fails, or every sender is gone; then
// closes the queue and sets `producer_lost`.
boost::asio::awaitable<void> producer_writer(std::unique_ptr<net::WebSocketConnection> producer,
                                             std::shared_ptr<WriterEvents> events,
                                             std::shared_ptr<sync::AsyncEvent> producer_lost,
                                             std::chrono::steady_clock::duration ping_period = TUNNEL_PING_PERIOD);

}  // namespace agent::tunnel
