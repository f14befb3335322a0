#pragma once
// Helpers for tests that run a module against an in-process ChannelServer on one io_context.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/websocket.hpp"
#include "support/channel_server.hpp"
#include "support/run_coroutine.hpp"

namespace test_support {

// Waits until `condition` holds, looking every millisecond; the caller's run_for bounds it.
template <typename Condition>
boost::asio::awaitable<void> until(Condition condition) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!condition()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

inline boost::asio::awaitable<std::unique_ptr<agent::net::WebSocketConnection>> connect_to(const ChannelServer& server) {
  auto connection = co_await agent::net::connect_websocket(server.url());
  if (!connection) throw std::runtime_error(connection.error().message);
  co_return std::move(*connection);
}

// Runs `body` on `io` until it finishes (at most 10 s; the tasks it spawned are left); returns
// what was logged meanwhile.
inline std::string run_logged(boost::asio::io_context& io, boost::asio::awaitable<void> body) {
  testing::internal::CaptureStderr();
  run_until_done(io, std::move(body), std::chrono::seconds(10));
  return testing::internal::GetCapturedStderr();
}

}  // namespace test_support
