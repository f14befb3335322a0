#pragma once
// Performs one tunnelled request against the endpoint it names and queues the answer.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "net/http_client.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/writer_queue.hpp"

namespace agent::tunnel {

// A target that accepts the request and never answers would otherwise hold its forwarding
// task and the connection's queue for ever.
inline constexpr auto FORWARD_TIMEOUT = std::chrono::minutes(5);

// The forward client: 3xx answers passed back unchanged, the exchange bounded by FORWARD_TIMEOUT.
net::HttpOptions forward_http_options();

// The target's answer, or the agent's own 400 or 502; never fails.
boost::asio::awaitable<TunnelResponse> handle_forwarded_request(net::HttpOptions client, TunnelRequest request);

// Task body: the answer wrapped for the producer and queued (a 502 when it is too large).
boost::asio::awaitable<void> forward_request(TunnelRequest request, net::HttpOptions client, WriterSender sender);

}  // namespace agent::tunnel
