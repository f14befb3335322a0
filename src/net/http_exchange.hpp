#pragma once
// The request/reply exchange shared by the HTTP and engine clients, for any Beast stream
// whose lowest layer is a basic_stream (so that each step runs under the deadline).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "core/result.hpp"
#include "net/http_message.hpp"

namespace agent::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);
// The most a body read takes from the connection at once. The read buffer keeps the size the
// head gave it, a few hundred bytes, and a long body would otherwise cost a system call for each.
inline constexpr std::size_t BODY_READ_BYTES = 64 * 1024;

// Makes room in `buffer` for body reads of `most` bytes, fewer when the body's announced length
// leaves fewer.
template <typename Parser>
void reserve_body_reads(beast::flat_buffer& buffer, const Parser& parser, std::size_t most = BODY_READ_BYTES) {
  buffer.reserve(std::min(most, parser.content_length_remaining().value_or(most)));
}

// Parses into the body's room what earlier reads have brought, without waiting. A parser step
// takes one chunk, or one chunk's header, and a read's bytes may hold many (an engine sends a log
// line per chunk). Stops when more bytes or more room are needed, or at a fault, which the next
// read then tells.
template <typename Parser>
void parse_buffered_body(beast::flat_buffer& buffer, Parser& parser) {
  while (buffer.size() > 0 && !parser.is_done() && parser.get().body().size > 0) {
    boost::system::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || used == 0) return;
  }
}

// One read of a body through a buffer_body `parser` into `piece`, taking up to the piece's size
// from the stream, and the chunks its bytes hold after the first: the number of body bytes placed
// in the piece, none when the read brought only framing (chunk sizes) or the body has ended. What
// an earlier read left over is taken first, with no read when it fills the piece.
template <typename Stream, typename Parser>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_body_piece(Stream& stream,
                                                                                    beast::flat_buffer& buffer,
                                                                                    Parser& parser,
                                                                                    std::span<char> piece) {
  auto& body = parser.get().body();
  body.data = piece.data();
  body.size = piece.size();
  const auto filled = [&] { return piece.size() - body.size; };
  parse_buffered_body(buffer, parser);
  if (filled() > 0 || parser.is_done()) co_return std::tuple(boost::system::error_code(), filled());
  reserve_body_reads(buffer, parser, piece.size());
  auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, awaitable_tuple);
  if (ec == http::error::need_buffer) ec = {};
  if (!ec) parse_buffered_body(buffer, parser);
  co_return std::tuple(ec, filled());
}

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
  bool request_started = false;  // some byte of the request could be written
  bool answer_started = false;   // some byte of the answer arrived
  bool reusable = false;         // the answer was read whole and the server keeps the connection open
};

// Whether a request whose kept connection failed before any byte of the answer arrived (most
// likely closed by the server while idle) may go once more on a fresh connection: only when the
// server cannot have acted on it, because it only reads, or because none of it was written. A
// server may read a request and close without an answer; a POST sent twice is a state report or
// a notification made twice.
inline bool may_resend_on_fresh_connection(http::verb method, const ExchangeReport& report) {
  if (report.answer_started) return false;
  return method == http::verb::get || method == http::verb::head || !report.request_started;
}

// Writes the request and reads the whole reply, the body up to `options.body_limit`: the final
// reply, past any interim 1xx answer (a 101 is final); a reply to HEAD has no body whatever its
// head announces. `describe` names the peer in error texts. With
// `options.keep_head_on_body_failure`, a body that cannot be read after a good head gives the
// head with `body_failure` set instead of a failure. `report`, when given, learns what the
// exchange left of the connection.
template <typename Stream>
asio::awaitable<Result<HttpResponse>> write_and_read(Stream& stream, const http::request<http::string_body>& request,
                                                     Deadline deadline, const HttpOptions& options,
                                                     const std::string& describe, ExchangeReport* report = nullptr) {
  ExchangeReport ignored;
  if (!report) report = &ignored;
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [write_ec, written] = co_await http::async_write(stream, request, awaitable_tuple);
  report->request_started = written > 0;
  if (write_ec) co_return Error{fmt::format("error sending request to {}: {}", describe, write_ec.message())};
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  boost::system::error_code head_ec;
  for (;;) {
    parser.emplace();
    parser->body_limit(options.body_limit);
    parser->skip(request.method() == http::verb::head);
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, awaitable_tuple);
    head_ec = ec;
    report->answer_started = report->answer_started || parser->got_some() || buffer.size() > 0;
    // A Content-Length above the limit fails the head once the whole head has been read.
    const bool announced_over_limit = head_ec == http::error::body_limit && options.keep_head_on_body_failure;
    if (head_ec && !announced_over_limit) {
      co_return Error{fmt::format("error reading reply from {}: {}", describe, head_ec.message())};
    }
    const unsigned status = parser->get().result_int();
    if (head_ec || status < 100 || status >= 200 || status == 101) break;
  }
  auto& message = parser->get();
  HttpResponse response;
  response.status = message.result_int();
  for (const auto& field : message) response.headers.emplace_back(field.name_string(), field.value());
  boost::system::error_code body_ec = head_ec;
  if (!body_ec && !parser->is_done() && !parser->content_length() && options.reserve_body_limit) {
    message.body().reserve(options.body_limit);
  }
  if (!body_ec && !parser->is_done()) {
    reserve_body_reads(buffer, *parser);
    std::tie(body_ec, std::ignore) = co_await http::async_read(stream, buffer, *parser, awaitable_tuple);
  }
  if (body_ec) {
    std::string failure = fmt::format("error reading reply body from {}: {}", describe, body_ec.message());
    if (!options.keep_head_on_body_failure) co_return Error{std::move(failure)};
    response.body_failure = std::move(failure);
    response.body_over_limit = body_ec == http::error::body_limit;
    co_return response;
  }
  report->reusable = response.status != 101 && parser->keep_alive() && buffer.size() == 0;
  response.body = std::move(message.body());
  co_return response;
}

}  // namespace agent::net
