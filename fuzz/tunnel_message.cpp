// A tunnel consumer frame: the message it carries, the rules a request goes through, and the
// producer envelope, which must carry the same message back.
#include "fuzz_check.hpp"
#include "json/strict.hpp"
#include "text/base64.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/messages.hpp"

#include <boost/json/object.hpp>

using namespace agent;
using tunnel::TunnelRequest;
using tunnel::TunnelResponse;

namespace {

bool same_message(const tunnel::TunnelMessage& a, const tunnel::TunnelMessage& b) {
  if (a.index() != b.index()) return false;
  if (const auto* request = std::get_if<TunnelRequest>(&a)) {
    const auto& other = std::get<TunnelRequest>(b);
    return request->request_id == other.request_id && request->guid == other.guid &&
           request->forward_url == other.forward_url && request->method == other.method &&
           request->path == other.path && request->headers == other.headers && request->body == other.body;
  }
  const auto& response = std::get<TunnelResponse>(a);
  const auto& other = std::get<TunnelResponse>(b);
  return response.request_id == other.request_id && response.status == other.status &&
         response.headers == other.headers && response.header_pairs == other.header_pairs &&
         response.body == other.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto unwrapped = tunnel::unwrap_from_pulsar(fuzz::as_text(data, size));
  if (!unwrapped) return 0;
  if (const auto* request = std::get_if<TunnelRequest>(&unwrapped->message)) {
    (void)tunnel::target_url(request->forward_url, request->path);
    (void)tunnel::request_method(request->method);
    if (const auto headers = tunnel::forwarded_request_headers(request->headers)) {
      // What is forwarded is a subset of what arrived, so nothing is added to the request head.
      FUZZ_CHECK(headers->size() <= request->headers.size());
      // An answer with these headers and the request's body text as its raw body: wrapped in one
      // pass, it is the same text as wrapped plainly with the body's base64.
      const std::string body = request->body.value_or("");
      TunnelResponse answer = tunnel::forwarded_response(request->request_id, 200, *headers);
      const std::string wrapped = tunnel::wrap_response_for_pulsar(answer, body, request->request_id);
      if (!body.empty()) answer.body = text::base64_encode(body);
      FUZZ_CHECK(wrapped == tunnel::wrap_for_pulsar(answer, request->request_id));
      FUZZ_CHECK(wrapped.size() == tunnel::wrapped_response_size(answer, body.size(), request->request_id));
    }
  }

  // The producer envelope, read back as the consumer would, holds the same message.
  auto envelope = json::parse_strict(tunnel::wrap_for_pulsar(unwrapped->message, "context"));
  FUZZ_CHECK(envelope.ok());
  boost::json::object frame;
  frame["payload"] = envelope->as_object().at("payload");
  frame["messageId"] = unwrapped->message_id;
  const auto again = tunnel::unwrap_from_pulsar(json::to_text(frame));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same_message(unwrapped->message, again->message));
  return 0;
}
