/*
 * Turns one tunnelled request into an HTTP call to its target, then turns the result into a
 * producer envelope and queues it on the writer. handle_forwarded_request checks the method, the
 * headers and the body, calls the target with the options from forward_http_options, and maps
 * every failure to an agent reply of 400 or 502. It returns the target's head and its raw body
 * separately. forward_request sizes the envelope before building it and sends a 502 instead when
 * the size is over RESPONSE_SIZE_LIMIT. For a body cut at the read limit, the reply carries a
 * lower bound of its envelope size, so that path is taken without the body.
 */
#include "tunnel/forwarding.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/logger.hpp"
#include "net/url.hpp"
#include "text/base64.hpp"
#include "tunnel/forward_rules.hpp"

namespace agent::tunnel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

net::HttpOptions forward_http_options() {
  net::HttpOptions options;
  options.timeout = FORWARD_TIMEOUT;
  options.redirects = net::RedirectPolicy::None;
  // The over-limit branch of handle_forwarded_request reads the status and headers of a reply
  // whose body was cut, so the head has to survive the body failure.
  options.keep_head_on_body_failure = true;
  options.body_limit = forward_body_limit();
  options.reserve_body_limit = true;
  return options;
}

namespace {

// The body length a reply stopped at the limit had at least: its Content-Length when it gave one.
std::size_t least_body_size(const net::HttpResponse& reply, std::size_t limit) {
  // Example with limit 1000: Content-Length 5000 gives 5000; Content-Length 10 or no usable header
  // gives 1001, because the body already went past the limit whatever the header says.
  for (const auto& [name, value] : reply.headers) {
    std::size_t length = 0;
    if (boost::beast::iequals(name, "content-length") &&
        std::from_chars(value.data(), value.data() + value.size(), length).ec == std::errc()) {
      return std::max(length, limit + 1);
    }
  }
  return limit + 1;
}

}  // namespace

asio::awaitable<ForwardedReply> handle_forwarded_request(net::HttpOptions client, TunnelRequest request) {
  const std::string url = target_url(request.forward_url, request.path);
  // The query may carry credentials of the target.
  log::debug("Ulvanto tunnel: forwarding {} {} (request_id={})", request.method, net::without_query(url),
             request.request_id);
  // A method that is not a token ends here with 400, before the headers or the body are looked at.
  const auto method = request_method(request.method);
  if (!method) co_return ForwardedReply{agent_reply(std::move(request.request_id), 400)};
  // The header result is checked only after the body is decoded, so a bad body encoding (400) wins
  // over a bad header (502).
  auto headers = forwarded_request_headers(request.headers);

  std::optional<std::string> body;
  if (request.body) {
    auto decoded = text::base64_decode(*request.body);
    if (!decoded) {
      log::warn("Ulvanto tunnel: bad body encoding for {}: {}", request.request_id, decoded.error());
      co_return ForwardedReply{agent_reply(std::move(request.request_id), 400)};
    }
    body = std::move(*decoded);
  }
  if (!headers) {
    log::error("Ulvanto tunnel: forward failed for {}: {}", request.request_id, headers.error());
    co_return ForwardedReply{agent_reply(std::move(request.request_id), 502)};
  }

  net::HttpRequest outgoing{http::string_to_verb(*method), url, std::move(*headers), std::move(body)};
  // string_to_verb yields unknown for a valid token that the library does not know, so the
  // upper-cased text is sent as the method name.
  if (outgoing.method == http::verb::unknown) outgoing.method_name = *method;
  auto reply = co_await net::http_request(std::move(outgoing), client);
  if (!reply) {
    log::error("Ulvanto tunnel: forward failed for {}: {}", request.request_id, reply.error());
    co_return ForwardedReply{agent_reply(std::move(request.request_id), 502)};
  }
  if (reply->body_over_limit) {
    const TunnelResponse head = forwarded_response(request.request_id, reply->status, reply->headers);
    const std::size_t least = wrapped_response_size(head, least_body_size(*reply, client.body_limit), request.request_id);
    // The 502 carries no body. The least size makes forward_request compare against the target's
    // oversized answer and not against this small reply.
    co_return ForwardedReply{agent_reply(std::move(request.request_id), 502), {}, least};
  }
  if (reply->body_failure) {
    log::error("Ulvanto tunnel: failed to read response body for {}: {}", request.request_id,
               *reply->body_failure);
    co_return ForwardedReply{agent_reply(std::move(request.request_id), 502)};
  }
  log::debug("Ulvanto tunnel: response {} for request_id={}", reply->status, request.request_id);
  co_return ForwardedReply{forwarded_response(std::move(request.request_id), reply->status, reply->headers),
                           std::move(reply->body)};
}

asio::awaitable<void> forward_request(TunnelRequest request, net::HttpOptions client, WriterSender sender) {
  // Copied because the request is moved into handle_forwarded_request.
  const std::string request_id = request.request_id;
  ForwardedReply reply = co_await handle_forwarded_request(client, std::move(request));
  // Measured before anything is built: an answer that cannot go out costs no envelope.
  const std::size_t size = reply.oversized_envelope > 0
                               ? reply.oversized_envelope
                               : wrapped_response_size(reply.response, reply.body.size(), request_id);
  if (size > RESPONSE_SIZE_LIMIT) {
    // Swapping with an empty string releases the body's memory before the replacement is built.
    std::string().swap(reply.body);
    log::error("Ulvanto tunnel: response too large ({} bytes, limit {}) for {}, sending 502", size,
               RESPONSE_SIZE_LIMIT, request_id);
    // The send result is not checked here: the 502 goes out or is lost without a log line.
    std::string replacement = wrap_for_pulsar(agent_reply(request_id, 502), request_id);
    co_await sender.send(std::move(replacement));
    co_return;
  }
  // The body goes as soon as it is wrapped: the temporary that takes it over ends with the statement.
  std::string envelope = wrap_response_for_pulsar(reply.response, std::exchange(reply.body, {}), request_id);
  // Taken before the envelope is moved into send, for both log lines.
  const std::size_t length = envelope.size();
  log::info("Ulvanto tunnel: sending response for {} ({} bytes)", request_id, length);
  const auto sent = co_await sender.send(std::move(envelope));
  if (!sent) {
    log::error("Ulvanto tunnel: failed to send response for {}: {}", request_id, sent.error());
  } else {
    log::info("Ulvanto tunnel: response sent for {} ({} bytes)", request_id, length);
  }
}

}  // namespace agent::tunnel
