#pragma once
// The only writer of a tunnel producer connection: publishes the queued answers, pings the
// broker every 60 s and reads its receipts. On exit it closes the queue and raises the
// producer-lost flag.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "parts/net/websocket.hpp"
#include "parts/tunnel/writer_queue.hpp"

namespace parts::tunnel {

inline constexpr auto TUNNEL_PING_PERIOD = std::chrono::seconds(60);

// Whether an End frame tells of the peer ending the stream without a close frame, rather than of
// a read error.
bool stream_ended(const net::WebSocketFrame& end);

boost::asio::awaitable<void> producer_writer(std::unique_ptr<net::WebSocketConnection> producer,
                                             std::shared_ptr<WriterEvents> events,
                                             std::shared_ptr<std::atomic<bool>> producer_lost);

}  // namespace parts::tunnel
