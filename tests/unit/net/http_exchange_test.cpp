// The request/reply exchange over a stream that counts its reads, against an in-process plain
// HTTP server on loopback that answers with scripted raw bytes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_exchange.hpp"
#include "support/long_body.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_http_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using test_support::ScriptedServer;

namespace {

// A TCP stream that counts the reads the exchange makes of it.
struct CountingStream {
  using executor_type = beast::tcp_stream::executor_type;

  // The wrapped stream; the tests connect it directly through this member.
  beast::tcp_stream next;
  std::size_t reads = 0;

  explicit CountingStream(asio::io_context& io) : next(io) {}
  executor_type get_executor() { return next.get_executor(); }
  beast::tcp_stream& next_layer() { return next; }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // Counted when the read is started, so a read that later fails is counted too.
    ++reads;
    return next.async_read_some(buffers, std::forward<Token>(token));
  }
  // Writes pass straight through and are not counted.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next.async_write_some(buffers, std::forward<Token>(token));
  }
};

}  // namespace

// For each reply shape from `long_body_answers`, `write_and_read` must return the whole body while
// starting no more reads than `few_reads_for(body.size())`. The deadline allows 10 s from the
// start of the exchange.
TEST(HttpExchange, ALongBodyIsReadInFewLargeReads) {
  const std::string body = test_support::long_body();
  for (const auto& c : test_support::long_body_answers(body)) {
    asio::io_context io;
    ScriptedServer server(io);
    server.answer = [&](const auto&) { return c.reply; };
    CountingStream stream(io);
    std::optional<agent::Result<agent::net::HttpResponse>> response;
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      co_await stream.next.async_connect(server.acceptor.local_endpoint(), asio::use_awaitable);
      const auto request = agent::net::make_request(http::verb::get, "/", "127.0.0.1", {}, std::nullopt);
      response = co_await agent::net::write_and_read(stream, request, deadline, {}, "the server");
    }());
    ASSERT_TRUE(response && *response) << c.what;
    EXPECT_EQ((*response)->body, body) << c.what;
    EXPECT_LE(stream.reads, test_support::few_reads_for(body.size())) << c.what;
  }
}

// As a download reads its body: piece by piece into a buffer of its own.
TEST(HttpExchange, ABodyReadPieceByPieceIsReadInFewLargeReads) {
  // Reads the same replies through `read_body_piece` into a `BODY_READ_BYTES` buffer, as a
  // download does, and bounds only the reads made for the body.
  const std::string body = test_support::long_body();
  for (const auto& c : test_support::long_body_answers(body)) {
    asio::io_context io;
    ScriptedServer server(io);
    server.answer = [&](const auto&) { return c.reply; };
    CountingStream stream(io);
    std::string received;
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
      co_await stream.next.async_connect(server.acceptor.local_endpoint(), asio::use_awaitable);
      const auto request = agent::net::make_request(http::verb::get, "/", "127.0.0.1", {}, std::nullopt);
      co_await http::async_write(stream, request, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::response_parser<http::buffer_body> parser;
      co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
      // Reads made for the status line and headers; they are subtracted afterwards so only body
      // reads are checked against the bound.
      const std::size_t head_reads = stream.reads;
      std::vector<char> piece(agent::net::BODY_READ_BYTES);
      while (!parser.is_done()) {
        // `filled` is the number of bytes `read_body_piece` placed at the front of `piece`; only
        // those are appended.
        auto [ec, filled] = co_await agent::net::read_body_piece(stream, buffer, parser, piece);
        // On an error the coroutine stops early, and the comparison of `received` with `body`
        // fails as well.
        if (ec) {
          ADD_FAILURE() << c.what << ": " << ec.message();
          co_return;
        }
        received.append(piece.data(), filled);
      }
      stream.reads -= head_reads;
    }());
    EXPECT_EQ(received, body) << c.what;
    EXPECT_LE(stream.reads, test_support::few_reads_for(body.size())) << c.what;
  }
}
