#pragma once
// A reply of the portal's handlers, before the HTTP layer turns it into a response.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace agent::portal {

// A body read piece by piece while it is sent (a stored file), so that a reply does not hold
// all of it in memory.
class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  // Its length, sent as Content-Length before the first piece.
  virtual std::uint64_t size() const = 0;
  // The next bytes into `buffer`, never more than is left; fails when none can be had.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) = 0;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::shared_ptr<StreamedBody> streamed;  // when set, sent instead of `body`
};

// The status with "Content-Type: text/plain; charset=utf-8" and the text as body.
Reply plain(unsigned status, std::string_view text);

// Whether a header value may be sent as it is: visible ASCII and tabs only.
bool is_visible_header_text(std::string_view value);

// The reply itself, or 500 "Failed to build response" without headers when a header value may
// not be sent.
Reply sendable(Reply reply);

// The response for a sendable() reply. For HEAD the body is left out while Content-Length still
// gives the length a GET would receive; a 304 carries no length. A streamed body is not in it:
// its length is, and its bytes follow the head.
boost::beast::http::response<boost::beast::http::string_body> assemble_response(Reply reply, bool head_request);

}  // namespace agent::portal
