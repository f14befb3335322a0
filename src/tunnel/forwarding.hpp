#pragma once
// Performs one tunnelled request against the endpoint it names and queues the answer.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "net/http_client.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/writer_queue.hpp"

namespace agent::tunnel {

// A target that accepts the request and never answers would otherwise hold its forwarding
// task and the connection's queue for ever.
inline constexpr auto FORWARD_TIMEOUT = std::chrono::minutes(5);

// The forward client: 3xx answers passed back unchanged, the exchange bounded by FORWARD_TIMEOUT,
// bodies read up to forward_body_limit() only.
net::HttpOptions forward_http_options();

struct ForwardedReply {
  // The target's answer without its body, or the agent's own 400 or 502.
  TunnelResponse response;
  // The target's body, raw: it is base64-coded only into the envelope.
  std::string body;
  // Not 0: the target's body was longer than any answer that can be published, and this is the
  // least length its envelope would have had.
  std::size_t oversized_envelope = 0;
};

// Never fails.
boost::asio::awaitable<ForwardedReply> handle_forwarded_request(net::HttpOptions client, TunnelRequest request);

// Task body: the answer wrapped for the producer and queued (a 502 when it is too large).
boost::asio::awaitable<void> forward_request(TunnelRequest request, net::HttpOptions client, WriterSender sender);

}  // namespace agent::tunnel
