/*
 * Fetches an https URL as a stream, following redirects hop by hop. `download` checks each URL,
 * runs `fetch_once` on a new TLS connection and resolves any Location against the current URL
 * until an answer is final. `fetch_once` sends a bare GET, reads the head and, only for a 2xx,
 * passes the body to the sink one read at a time. Every wait gets a fresh deadline of
 * `options.silence`, so a slow but steady body never times out.
 */
#include "net/http_download.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

#include "net/http_exchange.hpp"
#include "net/redirects.hpp"
#include "net/tls_connect.hpp"
#include "net/url.hpp"

namespace agent::net {
namespace {

// Redirect targets pass through here too, so a redirect to plain http ends the download with an
// error.
Result<ParsedUrl> https_url(const std::string& text) {
  AGENT_TRY(url, parse_url(text));
  if (url.scheme != "https") return Error{fmt::format("only https URLs are fetched, not {}", without_query(text))};
  return url;
}

struct Hop {
  unsigned status = 0;
  std::optional<std::string> location;  // of a redirect
  std::optional<std::string> body_failure;
};

asio::awaitable<Result<Hop>> fetch_once(const ParsedUrl& url, const DownloadSink& sink, const DownloadOptions& options,
                                        const std::string& describe) {
  // Computed anew for each step, so each deadline runs from the moment its step starts, not from
  // the start of the download.
  const auto step_deadline = [&] { return std::chrono::steady_clock::now() + options.silence; };
  auto connected = co_await connect_tls(url, step_deadline(), describe);
  if (!connected) co_return Error{connected.error()};
  // The stream is owned by `connected`, which lives until this coroutine returns, and the
  // connection is dropped with it.
  TlsStream& stream = **connected;
  auto& socket = beast::get_lowest_layer(stream);

  http::request<http::empty_body> request(http::verb::get, url.target, 11);
  request.set(http::field::host, url.host_header());
  socket.expires_at(step_deadline());
  if (auto [ec, n] = co_await http::async_write(stream, request, awaitable_tuple); ec) {
    co_return Error{fmt::format("error sending request to {}: {}", describe, ec.message())};
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The parser counts body bytes against this limit as it reads, which is the `body_limit` error
  // handled in the loop.
  parser.body_limit(options.size_limit);
  socket.expires_at(step_deadline());
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, awaitable_tuple); ec) {
    co_return Error{fmt::format("error reading reply from {}: {}", describe, ec.message())};
  }
  Hop hop;
  hop.status = parser.get().result_int();
  // A redirect's body is never read; a 3xx without Location is returned as it is and becomes the
  // final outcome.
  if (is_redirect(hop.status)) {
    if (const auto location = parser.get().find(http::field::location); location != parser.get().end()) {
      hop.location = std::string(location->value());
    }
    co_return hop;
  }
  if (hop.status < 200 || hop.status > 299) co_return hop;
  // The announced length is compared with the limit before any body byte reaches the sink.
  if (const auto length = parser.content_length(); length && *length > options.size_limit) {
    hop.body_failure = fmt::format("the body of {} bytes is larger than the limit of {} bytes", *length,
                                   options.size_limit);
    co_return hop;
  }

  std::array<char, BODY_READ_BYTES> piece;
  while (!parser.is_done()) {
    // One read at a time, so that the bound is on silence, not on filling the piece.
    socket.expires_at(step_deadline());
    auto [ec, filled] = co_await read_body_piece(stream, buffer, parser, piece);
    if (ec == http::error::body_limit) {
      hop.body_failure = fmt::format("the body is larger than the limit of {} bytes", options.size_limit);
      co_return hop;
    }
    if (ec) {
      hop.body_failure = fmt::format("error reading reply body from {}: {}", describe, ec.message());
      co_return hop;
    }
    // A read that brought only chunk framing fills nothing; the loop reads again under a new
    // deadline.
    if (filled == 0) continue;
    // Pieces already given stay with the sink; the sink's own message becomes the reported
    // failure.
    if (auto taken = sink(std::string_view(piece.data(), filled)); !taken) {
      hop.body_failure = taken.error().message;
      co_return hop;
    }
  }
  co_return hop;
}

}  // namespace

asio::awaitable<Result<DownloadOutcome>> download(std::string url, DownloadSink sink, DownloadOptions options) {
  for (int hop_number = 0;; ++hop_number) {
    // Recomputed per hop, so error texts name the current URL without its query or user info.
    const std::string describe = without_query(url);
    auto parsed = https_url(url);
    if (!parsed) co_return std::move(parsed).error();
    auto hop = co_await fetch_once(*parsed, sink, options, describe);
    if (!hop) co_return std::move(hop).error();
    if (!is_redirect(hop->status) || !hop->location) co_return DownloadOutcome{hop->status, std::move(hop->body_failure)};
    // With max_redirects 10, hops 0 to 9 may redirect; a redirect at hop 10, the eleventh, is
    // refused.
    if (hop_number == options.max_redirects) co_return Error{fmt::format("too many redirects from {}", describe)};
    auto next = resolve_reference(url, *hop->location);
    if (!next) co_return Error{fmt::format("{} from {}", next.error(), describe)};
    url = std::move(*next);
  }
}

}  // namespace agent::net
