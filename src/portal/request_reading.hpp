#pragma once
// Reading a request off a connection: the parser each request is read with, and the reply to a
// head that cannot be read. Kept apart from the sockets, so that the same rules can be driven
// with bytes alone.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>

#include "portal/reply.hpp"

namespace agent::portal {

// Request line and header fields together.
inline constexpr std::size_t HEADER_LIMIT = 16 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Sets up the parser of a connection's next request: its head within HEADER_LIMIT; its body is
// bounded by the handler that reads it, or by the discarding of it.
void limit_request(RequestParser& parser);

// The reply that refuses a head that could not be read, after which the connection closes:
// 431 for one over HEADER_LIMIT, 400 for a malformed one. None when the connection ended or
// failed, when there is no one to answer.
std::optional<Reply> refusal_of_unreadable_head(const boost::system::error_code& error);

}  // namespace agent::portal
