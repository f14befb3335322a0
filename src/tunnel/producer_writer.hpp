#pragma once
// The only writer of a tunnel producer connection: publishes the queued answers, pings the
// broker every 60 s and reads its receipts. On exit it closes the queue and raises the
// producer-lost flag.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "net/websocket.hpp"
#include "tunnel/writer_queue.hpp"

namespace agent::tunnel {

inline constexpr auto TUNNEL_PING_PERIOD = std::chrono::seconds(60);

// The keep-alive of one tunnel connection: a ping every TUNNEL_PING_PERIOD.
class PingSchedule {
 public:
  enum class Outcome { NotDue, Sent, Failed };

  // How long until the next ping is due; zero or less when it is due.
  std::chrono::steady_clock::duration until_due() const { return next_ - std::chrono::steady_clock::now(); }
  // Sends the ping when it is due; on a failed send logs `failure_line` at error level.
  boost::asio::awaitable<Outcome> ping_if_due(net::WebSocketConnection& connection, std::string_view failure_line);

 private:
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + TUNNEL_PING_PERIOD;
};

// Whether an End frame tells of the peer ending the stream without a close frame, rather than of
// a read error.
bool stream_ended(const net::WebSocketFrame& end);

boost::asio::awaitable<void> producer_writer(std::unique_ptr<net::WebSocketConnection> producer,
                                             std::shared_ptr<WriterEvents> events,
                                             std::shared_ptr<std::atomic<bool>> producer_lost);

}  // namespace agent::tunnel
