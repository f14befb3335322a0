#pragma once
// A plain HTTP server on loopback that answers with scripted raw bytes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Serves connections on loopback; each request it reads (recorded before it answers) is
// answered with the raw bytes that `answer` returns for it. An empty answer closes the connection.
struct ScriptedServer {
  static constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::ip::tcp::acceptor acceptor;
  std::function<std::string(const boost::beast::http::request<boost::beast::http::string_body>&)> answer;
  std::vector<std::string> methods;
  int connections = 0;

  explicit ScriptedServer(boost::asio::io_context& io) : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io, accept_all(), boost::asio::detached);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + std::string(path);
  }

  boost::asio::awaitable<void> accept_all() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(no_throw);
      if (ec) co_return;
      ++connections;
      boost::asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::beast::http::request<boost::beast::http::string_body> request;
      if (auto [ec, n] = co_await boost::beast::http::async_read(socket, buffer, request, no_throw); ec) co_return;
      methods.emplace_back(request.method_string());
      const std::string reply = answer(request);
      if (reply.empty()) co_return;
      if (auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(reply), no_throw); ec) co_return;
    }
  }
};

}  // namespace test_support
