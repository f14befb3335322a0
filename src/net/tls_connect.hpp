#pragma once
// A TLS client connection: name lookup, TCP connect and handshake, each step bounded by the
// deadline, with server-name indication and the peer's certificate and host name verified.
#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "net/url.hpp"

namespace agent::net {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// `describe` names the peer in error texts; `before_handshake` may prepare the connection (offer
// a session to resume, for one).
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect_tls(
    const ParsedUrl& url, std::chrono::steady_clock::time_point deadline, const std::string& describe,
    const std::function<void(SSL*)>& before_handshake = {});

}  // namespace agent::net
