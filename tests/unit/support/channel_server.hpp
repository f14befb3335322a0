#pragma once
// A plain WebSocket server on loopback standing in for the cloud's log channel endpoints:
// it accepts every connection on one port, records the text frames it receives, and answers
// pings (Beast does so while it reads). Told to stay silent, it reads nothing at all; told to
// only ping, it sends a ping every 2 ms and answers none, counting the pings it receives.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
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

  enum class Mode { Answering, Silent, PingsOnly };

  explicit ChannelServer(boost::asio::io_context& io, Mode mode = Mode::Answering)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), mode_(mode) {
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
    // The stream keeps its callback, and the connection keeps the stream: no shared owner here.
    ws->control_callback([seen = connection.get()](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::ping) ++seen->pings;
    });
    if (mode_ == Mode::PingsOnly) {
      boost::asio::co_spawn(ws->get_executor(), ping_forever(connection), boost::asio::detached);
      co_await count_pings_unanswered(connection);
      co_return;
    }
    if (mode_ == Mode::Silent) {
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

  // Below the WebSocket layer, which would answer every ping: unmasked empty pings out...
  static boost::asio::awaitable<void> ping_forever(std::shared_ptr<Connection> connection) {
    static constexpr char ping[] = {char(0x89), 0x00};
    boost::asio::steady_timer pause(connection->ws->get_executor());
    for (;;) {
      auto [ec, n] = co_await boost::asio::async_write(connection->ws->next_layer(), boost::asio::buffer(ping),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // ...and the client's frames read as bytes, its pings counted.
  static boost::asio::awaitable<void> count_pings_unanswered(std::shared_ptr<Connection> connection) {
    std::string pending;
    char bytes[4096];
    for (;;) {
      auto [ec, n] = co_await connection->ws->next_layer().async_read_some(
          boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      pending.append(bytes, n);
      // A client frame: opcode byte, mask bit and length (7 bits, or 16 or 64 more), 4 mask bytes, payload.
      while (pending.size() >= 2) {
        const auto length_code = static_cast<unsigned char>(pending[1]) & 0x7f;
        const std::size_t length_bytes = length_code == 126 ? 2 : length_code == 127 ? 8 : 0;
        if (pending.size() < 2 + length_bytes) break;
        std::uint64_t length = length_code;
        if (length_bytes > 0) {
          length = 0;
          for (std::size_t i = 0; i < length_bytes; ++i) length = length << 8 | static_cast<unsigned char>(pending[2 + i]);
        }
        const std::size_t frame_size = 2 + length_bytes + 4 + length;
        if (pending.size() < frame_size) break;
        if ((static_cast<unsigned char>(pending[0]) & 0x0f) == 0x9) ++connection->pings;
        pending.erase(0, frame_size);
      }
    }
    connection->closed = true;
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  Mode mode_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace test_support
