// The request/reply exchange over a stream that counts its reads, against an in-process plain
// HTTP server on loopback that answers with scripted raw bytes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "net/http_exchange.hpp"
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

  beast::tcp_stream next;
  std::size_t reads = 0;

  explicit CountingStream(asio::io_context& io) : next(io) {}
  executor_type get_executor() { return next.get_executor(); }
  beast::tcp_stream& next_layer() { return next; }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    ++reads;
    return next.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next.async_write_some(buffers, std::forward<Token>(token));
  }
};

std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n\r\n";
}

}  // namespace

TEST(HttpExchange, ALongBodyIsReadInFewLargeReads) {
  std::string body(1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  struct Case {
    const char* what;
    std::string reply;
  };
  const Case cases[] = {
      {"announced", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)},
  };
  for (const Case& c : cases) {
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
    // A read of a few hundred bytes, as the head leaves the buffer, would take thousands.
    EXPECT_LE(stream.reads, body.size() / (8 * 1024)) << c.what;
  }
}
