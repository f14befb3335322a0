/*
 * Sets the per-request parser limits and maps a failed head read to a refusal.
 */
#include "portal/request_reading.hpp"

#include <boost/beast/http/error.hpp>

namespace agent::portal {
namespace http = boost::beast::http;

void limit_request(RequestParser& parser) {
  parser.header_limit(HEADER_LIMIT);
  parser.body_limit(boost::none);
}

std::optional<Reply> refusal_of_unreadable_head(const boost::system::error_code& error) {
  if (error == http::error::header_limit) return plain(431, "Request Header Fields Too Large");
  // Any other Beast HTTP parse error counts as malformed. End of stream, partial message and
  // socket errors fall outside this test and get no reply.
  if (error.category() == http::make_error_code(http::error::bad_target).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return plain(400, "Bad Request");
  }
  return std::nullopt;
}

}  // namespace agent::portal
