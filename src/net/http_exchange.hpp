#pragma once
// The request/reply exchange shared by the HTTP and engine clients, for any Beast stream
// whose lowest layer is a basic_stream (so that each step runs under the deadline).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <optional>

#include "net/http_client.hpp"

namespace agent::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);

inline http::request<http::string_body> make_request(http::verb method, std::string_view target,
                                                     std::string_view host, const Headers& headers,
                                                     const std::optional<std::string>& body,
                                                     std::string_view method_name = {}) {
  http::request<http::string_body> request(method, target, 11);
  if (!method_name.empty()) request.method_string(method_name);
  request.set(http::field::host, host);
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (body) {
    request.body() = *body;
    request.prepare_payload();
  } else if (method == http::verb::post || method == http::verb::put) {
    request.content_length(0);
  }
  return request;
}

// What an exchange tells about its connection.
struct ExchangeReport {
  bool answer_started = false;  // some byte of the answer arrived
  bool reusable = false;        // the answer was read whole and the server keeps the connection open
};

// Writes the request and reads the whole reply: the final one, past any interim 1xx answer
// (a 101 is final); a reply to HEAD has no body whatever its head announces. `describe` names
// the peer in error texts. With `keep_head_on_body_failure`, a body that cannot be read after
// a good head gives the head with `body_failure` set instead of a failure. `report`, when
// given, learns what the exchange left of the connection.
template <typename Stream>
asio::awaitable<Result<HttpResponse>> write_and_read(Stream& stream, const http::request<http::string_body>& request,
                                                     Deadline deadline, std::size_t body_limit,
                                                     const std::string& describe,
                                                     bool keep_head_on_body_failure = false,
                                                     ExchangeReport* report = nullptr) {
  ExchangeReport ignored;
  if (!report) report = &ignored;
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec, n] = co_await http::async_write(stream, request, awaitable_tuple); ec) {
    co_return Error{fmt::format("error sending request to {}: {}", describe, ec.message())};
  }
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(body_limit);
    parser->skip(request.method() == http::verb::head);
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, awaitable_tuple);
    report->answer_started = report->answer_started || parser->got_some() || buffer.size() > 0;
    if (ec) co_return Error{fmt::format("error reading reply from {}: {}", describe, ec.message())};
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& message = parser->get();
  HttpResponse response;
  response.status = message.result_int();
  for (const auto& field : message) response.headers.emplace_back(field.name_string(), field.value());
  if (!parser->is_done()) {
    if (auto [ec, n] = co_await http::async_read(stream, buffer, *parser, awaitable_tuple); ec) {
      std::string failure = fmt::format("error reading reply body from {}: {}", describe, ec.message());
      if (!keep_head_on_body_failure) co_return Error{std::move(failure)};
      response.body_failure = std::move(failure);
      co_return response;
    }
  }
  report->reusable = response.status != 101 && parser->keep_alive() && buffer.size() == 0;
  response.body = std::move(message.body());
  co_return response;
}

}  // namespace agent::net
