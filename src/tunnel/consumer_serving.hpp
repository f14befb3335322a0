#pragma once
// Serving one tunnel consumer connection: every request it brings is acknowledged and handed to
// a forwarding task of its own, the connection is pinged, and serving ends on the first event
// that calls for a reconnect.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "sync/async_event.hpp"
#include "tunnel/producer_writer.hpp"
#include "tunnel/writer_queue.hpp"

namespace agent::tunnel {

// Returns, after its log line, when the consumer ends, a ping or acknowledgement cannot be
// sent, or `producer_lost` is set.
boost::asio::awaitable<void> serve_connection(net::WebSocketConnection& consumer, const net::HttpOptions& forward_client,
                                              const WriterSender& sender, sync::AsyncEvent& producer_lost,
                                              std::chrono::steady_clock::duration ping_period = TUNNEL_PING_PERIOD);

}  // namespace agent::tunnel
