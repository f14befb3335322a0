/*
 * Tests how an unreadable request head is answered. refusal_of_unreadable_head maps a parse error
 * to a reply: 431 for an oversized head, 400 for a malformed one, and no reply when the client
 * closed or reset the connection or the read was aborted. limit_request sets the parser to enforce
 * HEADER_LIMIT and to reject a signed Content-Length.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "portal/request_reading.hpp"

namespace http = boost::beast::http;
using agent::portal::refusal_of_unreadable_head;

TEST(RequestReading, AnUnreadableHeadIsRefusedOnlyWhenTheClientIsStillThere) {
  struct Case {
    boost::system::error_code error;
    unsigned status;  // 0: no reply
  };
  const Case cases[] = {
      {http::error::header_limit, 431},    {http::error::bad_method, 400},
      {http::error::bad_target, 400},      {http::error::bad_field, 400},
      {http::error::end_of_stream, 0},     {http::error::partial_message, 0},
      {boost::asio::error::connection_reset, 0}, {boost::asio::error::operation_aborted, 0},
  };
  for (const auto& [error, status] : cases) {
    const auto refusal = refusal_of_unreadable_head(error);
    // An absent refusal is compared as status 0, matching the table's marker for no reply.
    EXPECT_EQ(refusal ? refusal->status : 0u, status) << error.message();
  }
  EXPECT_EQ(refusal_of_unreadable_head(http::error::header_limit)->body, "Request Header Fields Too Large");
  // bad_version is absent from the table above but still maps to 400 with the body Bad Request.
  EXPECT_EQ(refusal_of_unreadable_head(http::error::bad_version)->body, "Bad Request");
}

TEST(RequestReading, AHeadOverTheLimitIsRefused) {
  agent::portal::RequestParser parser;
  agent::portal::limit_request(parser);
  // The field value alone is HEADER_LIMIT bytes, so with the request line and field name the head
  // is over the limit.
  const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(agent::portal::HEADER_LIMIT, 'a') + "\r\n\r\n";
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(head), error);
  EXPECT_EQ(error, http::error::header_limit);
}

// A length with a sign is no length (RFC 9110: 1*DIGIT): the request is refused as malformed
// before any handler sees it.
TEST(RequestReading, ASignedContentLengthIsAMalformedHead) {
  for (const char* length : {"+20000000", "-1", "+5"}) {
    agent::portal::RequestParser parser;
    agent::portal::limit_request(parser);
    const std::string head =
        std::string("POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\nContent-Length: ") + length + "\r\n\r\n";
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(head), error);
    // Beast's parser reports bad_content_length for each signed form, and that error maps to a 400
    // refusal.
    EXPECT_EQ(error, http::error::bad_content_length) << length;
    const auto refusal = refusal_of_unreadable_head(error);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400u);
  }
}
