#pragma once
// A plain WebSocket server on loopback standing in for the cloud's log channel endpoints:
// it accepts every connection on one port, records the text frames it receives, and answers
// pings (Beast does so while it reads) unless told to stay silent, in which case it reads
// nothing at all.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>
#include <vector>

namespace test_support {

class ChannelServer {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  struct Connection {
    std::string target;
    std::vector<std::string> texts;
    int pings = 0;
    bool closed = false;
    std::shared_ptr<Stream> ws;
  };

  explicit ChannelServer(boost::asio::io_context& io, bool silent = false)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), silent_(silent) {
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
  }

  std::string url(const std::string& path = "/channel") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::vector<std::shared_ptr<Connection>>& connections() { return connections_; }
  std::vector<std::string> all_texts() const {
    std::vector<std::string> out;
    for (const auto& c : connections_) out.insert(out.end(), c->texts.begin(), c->texts.end());
    return out;
  }
  // Sends a text (or binary) frame to the client of connection `index`.
  boost::asio::awaitable<void> send(std::size_t index, std::string data, bool text = true) {
    auto ws = connections_.at(index)->ws;
    ws->text(text);
    co_await ws->async_write(boost::asio::buffer(data), boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    auto connection = std::make_shared<Connection>();
    connection->ws = std::make_shared<Stream>(std::move(socket));
    auto ws = connection->ws;
    boost::beast::http::request<boost::beast::http::empty_body> upgrade;
    boost::beast::flat_buffer buffer;
    co_await boost::beast::http::async_read(ws->next_layer(), buffer, upgrade,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    connection->target = std::string(upgrade.target());
    auto [ec] = co_await ws->async_accept(upgrade, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    connections_.push_back(connection);
    ws->control_callback([connection](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::ping) ++connection->pings;
    });
    if (silent_) {
      // Holds the connection open and reads nothing: no pong ever goes out.
      boost::asio::steady_timer forever(ws->get_executor(), std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return;
    }
    for (;;) {
      boost::beast::flat_buffer message;
      auto [read_ec, n] = co_await ws->async_read(message, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (read_ec) break;
      if (ws->got_text()) connection->texts.push_back(boost::beast::buffers_to_string(message.data()));
    }
    connection->closed = true;
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  bool silent_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace test_support
