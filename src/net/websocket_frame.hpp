#pragma once
// One frame as a WebSocket connection's reader hands it on, or the end of the connection.
#include <boost/system/error_code.hpp>

#include <string>

namespace agent::net {

struct WebSocketFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close, End };
  Kind kind;
  std::string data;  // message payload; the reason of a Close; for End the text of `error`
  // For End, why the connection ended: boost::asio::error::eof when the peer ended the stream
  // without a close frame, boost::beast::websocket::error::closed after a close frame,
  // boost::asio::error::timed_out when a write did not finish in time, the read's own error
  // otherwise (boost::system::errc::io_error when the reader itself failed).
  boost::system::error_code error;
};

}  // namespace agent::net
