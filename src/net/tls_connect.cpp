/*
 * Opens a verified TLS connection. It resolves the name, sets SNI and host name checks, lets the
 * caller prepare the SSL object, then connects and handshakes, all under one deadline.
 */
#include "net/tls_connect.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/http_exchange.hpp"
#include "net/resolve.hpp"
#include "net/tls.hpp"

namespace agent::net {

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect_tls(const ParsedUrl& url, Deadline deadline,
                                                                const std::string& describe,
                                                                const std::function<void(SSL*)>& before_handshake) {
  auto endpoints = co_await net::resolve(url.host, url.port, deadline, describe);
  if (!endpoints) co_return Error{endpoints.error()};
  // The stream's own timer handlers and its operations must not run on two threads at once.
  auto stream = std::make_unique<TlsStream>(asio::make_strand(co_await asio::this_coro::executor), client_tls_context());
  // The name is sent as SNI so the server can pick the certificate for this host.
  if (!SSL_set_tlsext_host_name(stream->native_handle(), url.host.c_str())) {
    co_return Error{fmt::format("error connecting to {}: cannot set server name", describe)};
  }
  // The certificate must also match `url.host`, on top of the chain check the context does.
  stream->set_verify_callback(asio::ssl::host_name_verification(url.host));
  // This runs before the handshake, so any session it sets is offered there.
  if (before_handshake) before_handshake(stream->native_handle());
  beast::get_lowest_layer(*stream).expires_at(deadline);
  if (auto [ec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(*endpoints, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
  }
  // Set again because the stream's timer covers one operation; the shared deadline still bounds
  // connect and handshake together.
  beast::get_lowest_layer(*stream).expires_at(deadline);
  if (auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
  }
  co_return std::move(stream);
}

}  // namespace agent::net
