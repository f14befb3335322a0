/*
 * Sends an HTTP or HTTPS request and follows its redirects, all within one deadline fixed at the
 * start. Each hop is parsed and then exchanged by exchange_once, which picks the plain or TLS
 * helpers through a null pointer of the stream type. A kept connection from the context's
 * ConnectionPool is used when there is one; on a failure that may be resent, the request goes out
 * again on a fresh connection. TLS sessions from fresh connections whose exchange succeeded are
 * kept for later handshakes.
 */
#include "net/http_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/connection_pool.hpp"
#include "net/http_exchange.hpp"
#include "net/redirects.hpp"
#include "net/resolve.hpp"
#include "net/tls_connect.hpp"
#include "net/url.hpp"

namespace agent::net {
namespace {

using tcp = asio::ip::tcp;

// A fresh connection, up to and including the TLS handshake.
asio::awaitable<Result<std::unique_ptr<PlainStream>>> open_plain(const ParsedUrl& url, Deadline deadline,
                                                                 const std::string& describe) {
  // The shared deadline bounds name resolution as well.
  auto endpoints = co_await net::resolve(url.host, url.port, deadline, describe);
  if (!endpoints) co_return Error{endpoints.error()};
  // The stream's own timer handlers and its operations must not run on two threads at once.
  auto stream = std::make_unique<PlainStream>(asio::make_strand(co_await asio::this_coro::executor));
  // The connect is bounded by the same deadline as the rest of the request.
  stream->expires_at(deadline);
  if (auto [ec, ep] = co_await stream->async_connect(*endpoints, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
  }
  co_return stream;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> open_tls(const ParsedUrl& url, Deadline deadline,
                                                             const std::string& describe, ConnectionPool& pool,
                                                             const std::string& origin) {
  // The callback hands the pool the new connection's SSL so that it can attach a copy of the
  // origin's kept session.
  co_return co_await connect_tls(url, deadline, describe, [&](SSL* ssl) { pool.offer_session(origin, ssl); });
}

// Overloads chosen by the type of the null pointer passed last; the plain one ignores the pool and
// origin.
asio::awaitable<Result<std::unique_ptr<PlainStream>>> open(const ParsedUrl& url, Deadline deadline,
                                                           const std::string& describe, ConnectionPool&,
                                                           const std::string&, PlainStream*) {
  co_return co_await open_plain(url, deadline, describe);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> open(const ParsedUrl& url, Deadline deadline,
                                                         const std::string& describe, ConnectionPool& pool,
                                                         const std::string& origin, TlsStream*) {
  co_return co_await open_tls(url, deadline, describe, pool, origin);
}

std::unique_ptr<PlainStream> take(ConnectionPool& pool, const std::string& origin, PlainStream*) {
  return pool.take_plain(origin);
}
std::unique_ptr<TlsStream> take(ConnectionPool& pool, const std::string& origin, TlsStream*) {
  return pool.take_tls(origin);
}

// Plain connections have no session to keep.
void keep_session(ConnectionPool&, const std::string&, PlainStream&) {}
void keep_session(ConnectionPool& pool, const std::string& origin, TlsStream& stream) {
  pool.keep_session(origin, stream.native_handle());
}

// One request and its answer on a kept connection to the origin when there is one, else on a
// fresh one; see may_resend_on_fresh_connection.
template <typename Stream>
asio::awaitable<Result<HttpResponse>> exchange_once(const ParsedUrl& url, const HttpRequest& request, Deadline deadline,
                                                    const HttpOptions& options, const std::string& describe) {
  // Built once, so a resend on a fresh connection sends the same message.
  const auto message = make_request(request.method, url.target, url.host_header(), request.headers, request.body,
                                    request.method_name);
  auto& pool = ConnectionPool::of(co_await asio::this_coro::executor);
  const std::string origin = url.origin();
  // At most two passes: the first takes a kept connection when there is one, and the second,
  // reached only after a reused one failed, always opens a fresh one.
  for (bool reused_first = true;; reused_first = false) {
    auto stream = reused_first ? take(pool, origin, static_cast<Stream*>(nullptr)) : nullptr;
    const bool reused = stream != nullptr;
    if (!stream) {
      auto opened = co_await open(url, deadline, describe, pool, origin, static_cast<Stream*>(nullptr));
      if (!opened) co_return Error{opened.error()};
      stream = std::move(*opened);
    }
    ExchangeReport report;
    auto response = co_await write_and_read(*stream, message, deadline, options, describe, &report);
    // Only a failed exchange on a reused connection is resent, and only when
    // may_resend_on_fresh_connection allows it for this method and report.
    if (!response && reused && may_resend_on_fresh_connection(message.method(), report)) continue;
    // Sessions are kept only from fresh connections whose exchange succeeded.
    if (response && !reused) keep_session(pool, origin, *stream);
    // Given back whenever the report says reusable, whatever the response; otherwise the stream is
    // dropped with its unique_ptr.
    if (report.reusable) pool.give_back(origin, std::move(stream));
    co_return response;
  }
}

}  // namespace

asio::awaitable<Result<HttpResponse>> http_request(HttpRequest request, HttpOptions options) {
  // One deadline for the whole chain of redirects, not one per hop.
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  // The count of hops taken so far goes to next_hop along with options.redirects.
  for (int redirects_taken = 0;; ++redirects_taken) {
    const std::string describe = without_query(request.url);
    auto url = parse_url(request.url);
    if (!url) co_return Error{url.error()};
    if (url->scheme != "http" && url->scheme != "https") co_return Error{fmt::format("not an http URL: {}", describe)};

    // Not a conditional expression: GCC 12 mishandles co_await in one.
    Result<HttpResponse> response = Error{"no exchange"};
    if (url->tls()) {
      response = co_await exchange_once<TlsStream>(*url, request, deadline, options, describe);
    } else {
      response = co_await exchange_once<PlainStream>(*url, request, deadline, options, describe);
    }
    if (!response) co_return response;
    // next_hop yields an error, no next request (the response is final), or the request for the
    // next hop.
    auto next = next_hop(request, *response, options.redirects, redirects_taken);
    if (!next) co_return Error{next.error()};
    if (!*next) co_return response;
    request = std::move(**next);
  }
}

}  // namespace agent::net
