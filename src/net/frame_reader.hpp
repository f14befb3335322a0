#pragma once
// The end of a WebSocket connection's reader, apart from the stream so it can be tested alone.
#include <boost/asio/awaitable.hpp>
#include <boost/system/errc.hpp>

#include <exception>
#include <string>

#include "net/websocket_frame.hpp"
#include "sync/async_queue.hpp"

namespace agent::net {

using FrameQueue = sync::AsyncQueue<WebSocketFrame>;

// Awaits `read_all`, which queues the frames it reads and returns the End frame that tells
// why the connection ended, and queues that End frame. An exception ends the reader too, with
// an End frame of its own: the consumer always learns that nothing more will come.
inline boost::asio::awaitable<void> read_until_end(boost::asio::awaitable<WebSocketFrame> read_all,
                                                   FrameQueue& frames) {
  WebSocketFrame end{WebSocketFrame::Kind::End, {}, {}};
  try {
    end = co_await std::move(read_all);
  } catch (const std::exception& failure) {
    end.data = std::string("WebSocket reader failed: ") + failure.what();
    end.error = boost::system::errc::make_error_code(boost::system::errc::io_error);
  } catch (...) {
    end.data = "WebSocket reader failed";
    end.error = boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
  frames.push_now(std::move(end));
}

}  // namespace agent::net
