/*
 * Opens a connection to the engine over a Unix socket or TCP, writes one HTTP request and reads
 * only the answer's head. It then hands the open connection out as an EngineStream, whose body is
 * pulled piece by piece. Impl keeps the socket, read buffer, parser and piece buffer together, so
 * each next_chunk call continues the parse where the head read stopped. Connecting, sending and
 * reading the head share one deadline, while each body read sets its own expiry. Everything runs
 * on a strand of the caller's executor.
 */
#include "engine/engine_stream.hpp"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

#include <fmt/format.h>

#include "net/http_exchange.hpp"
#include "net/resolve.hpp"

namespace agent::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Protocol = asio::generic::stream_protocol;
using Clock = std::chrono::steady_clock;
// A completion token that yields the error code in a tuple instead of throwing, so each step can
// turn it into an Error.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Held through a unique_ptr, so moving an EngineStream leaves the parser, buffer and socket at
// their addresses.
struct EngineStream::Impl {
  Impl(const asio::any_io_executor& executor, std::string peer) : stream(executor), describe(std::move(peer)) {
    parser.body_limit(boost::none);  // the reader of the pieces keeps its own count
  }
  beast::basic_stream<Protocol> stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::string describe;
  net::Headers headers;
  // Each piece handed out is at most 16 KiB, the size of this buffer.
  std::array<char, 16 * 1024> piece{};
};

EngineStream::EngineStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EngineStream::EngineStream(EngineStream&&) noexcept = default;
EngineStream& EngineStream::operator=(EngineStream&&) noexcept = default;
EngineStream::~EngineStream() = default;

// Meaningful because open_engine_stream hands out a stream only after the head has been read.
unsigned EngineStream::status() const { return impl_->parser.get().result_int(); }
const net::Headers& EngineStream::headers() const { return impl_->headers; }

asio::awaitable<Result<std::optional<std::string>>> EngineStream::next_chunk(
    std::optional<Clock::duration> max_silence) {
  Impl& s = *impl_;
  // One read may bring only chunk framing: wait on until some body arrives or the body ends.
  while (!s.parser.is_done()) {
    // The expiry is set again before every read, so the bound applies to each silence, not to the
    // whole body.
    if (max_silence) {
      s.stream.expires_after(*max_silence);
    } else {
      s.stream.expires_never();
    }
    auto [ec, filled] = co_await net::read_body_piece(s.stream, s.buffer, s.parser, s.piece);
    // Any read error, including the timer's expiry, ends up here with the endpoint's description.
    if (ec) co_return Error{fmt::format("error reading reply body from {}: {}", s.describe, ec.message())};
    // The returned string copies the filled bytes, so the next read can reuse the piece buffer.
    if (filled > 0) co_return std::optional<std::string>(std::in_place, s.piece.data(), filled);
  }
  // Reached once the parser has seen the end of the body, and later calls return here at once.
  co_return std::optional<std::string>();
}

namespace {

std::string describe_endpoint(const EngineEndpoint& endpoint) {
  if (endpoint.kind == EngineEndpoint::Kind::Unix) return fmt::format("the container engine at {}", endpoint.path);
  return fmt::format("the container engine at {}:{}", endpoint.host, endpoint.port);
}

// Connects the stream to the Unix socket or to the first TCP address that answers.
asio::awaitable<Status> connect(beast::basic_stream<Protocol>& stream, const EngineEndpoint& endpoint,
                                net::Deadline deadline, const std::string& describe) {
  // A Unix socket has a single address, so there is one connect attempt under the deadline.
  if (endpoint.kind == EngineEndpoint::Kind::Unix) {
    stream.expires_at(deadline);
    auto [ec] = co_await stream.async_connect(Protocol::endpoint(asio::local::stream_protocol::endpoint(endpoint.path)),
                                              tuple);
    if (ec) co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
    co_return Ok{};
  }
  auto addresses = co_await net::resolve(endpoint.host, endpoint.port, deadline, describe);
  if (!addresses) co_return Error{addresses.error()};
  // Starts as host_not_found, so an empty address list still reports a connect error.
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& address : *addresses) {
    // The socket is closed before each attempt, so a failed attempt leaves nothing open for the
    // next address.
    stream.close();
    // All attempts share the one deadline, so slow early addresses leave less time for later ones.
    stream.expires_at(deadline);
    std::tie(ec) = co_await stream.async_connect(Protocol::endpoint(address.endpoint()), tuple);
    if (!ec) co_return Ok{};
  }
  // The error reported is that of the last address tried.
  co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
}

}  // namespace

asio::awaitable<Result<EngineStream>> open_engine_stream(EngineEndpoint endpoint, EngineRequest request,
                                                         Clock::duration head_timeout) {
  // Set once: connect, write and head read all run against this one deadline.
  const net::Deadline deadline = Clock::now() + head_timeout;
  // A stream's timer handlers and its operations must not run on two threads at once.
  auto impl = std::make_unique<EngineStream::Impl>(asio::make_strand(co_await asio::this_coro::executor),
                                                   describe_endpoint(endpoint));
  auto connected = co_await connect(impl->stream, endpoint, deadline, impl->describe);
  if (!connected) co_return std::move(connected).error();

  // "localhost" is passed as the host for both Unix and TCP endpoints.
  const auto message = net::make_request(request.method, request.target, "localhost", request.headers, request.body);
  impl->stream.expires_at(deadline);
  if (auto [ec, n] = co_await http::async_write(impl->stream, message, tuple); ec) {
    co_return Error{fmt::format("error sending request to {}: {}", impl->describe, ec.message())};
  }
  impl->stream.expires_at(deadline);
  if (auto [ec, n] = co_await http::async_read_header(impl->stream, impl->buffer, impl->parser, tuple); ec) {
    co_return Error{fmt::format("error reading reply from {}: {}", impl->describe, ec.message())};
  }
  // The head's fields are copied once into Impl, and headers() returns this copy.
  for (const auto& field : impl->parser.get()) impl->headers.emplace_back(field.name_string(), field.value());
  co_return EngineStream(std::move(impl));
}

}  // namespace agent::engine
