#pragma once
// A reply of the portal's handlers, before the HTTP layer turns it into a response.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::portal {

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

// The status with "Content-Type: text/plain; charset=utf-8" and the text as body.
Reply plain(unsigned status, std::string_view text);

// Whether a header value may be sent as it is: visible ASCII and tabs only.
bool is_visible_header_text(std::string_view value);

// The response for a reply; a header value that may not be sent gives 500 "Failed to build
// response" without headers. For HEAD the body is left out while Content-Length still
// gives the length a GET would receive; a 304 carries no length.
boost::beast::http::response<boost::beast::http::string_body> assemble_response(Reply reply, bool head_request);

}  // namespace agent::portal
