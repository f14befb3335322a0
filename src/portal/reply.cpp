/*
 * Builds plain-text replies, refuses headers that cannot go on the wire, and turns a Reply into a
 * Beast response.
 */
#include "portal/reply.hpp"

#include <boost/beast/http/field.hpp>

namespace agent::portal {
namespace http = boost::beast::http;

Reply plain(unsigned status, std::string_view text) {
  return Reply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

bool is_visible_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // CR, LF and other control bytes fail, so a value cannot break its header line. Bytes above
    // 126 fail too.
    if (!((byte >= 32 && byte <= 126) || byte == '\t')) return false;
  }
  return true;
}

Reply sendable(Reply reply) {
  for (const auto& [name, value] : reply.headers) {
    if (!is_visible_header_text(name) || !is_visible_header_text(value)) return Reply{500, {}, "Failed to build response"};
  }
  return reply;
}

http::response<http::string_body> assemble_response(Reply reply, bool head_request) {
  reply = sendable(std::move(reply));
  http::response<http::string_body> response;
  response.result(reply.status);
  for (auto& [name, value] : reply.headers) response.insert(name, value);
  // Informational, 204 and 304 replies go out with neither a length nor a body.
  if (reply.status == 304 || reply.status == 204 || reply.status < 200) return response;
  // A streamed reply's length comes from its size(). Its bytes are written after the head by the
  // sender.
  response.content_length(reply.streamed ? reply.streamed->size() : reply.body.size());
  if (!head_request) response.body() = std::move(reply.body);
  return response;
}

}  // namespace agent::portal
