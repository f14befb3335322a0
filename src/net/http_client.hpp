#pragma once
// HTTP/1.1 client. https URLs use TLS 1.2 or newer with the peer's certificate and host name
// verified against the default trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured).
// Connections are kept alive for the next request to the same origin: at most two idle ones
// per origin, dropped after 50 s idle (looked at whenever a connection is taken or given back)
// or when the server says `Connection: close`. A request whose kept connection fails before
// any byte of the answer arrived is sent once more on a fresh connection when the server cannot
// have acted on it: a GET or HEAD, or a request of which no byte could be written. A fresh TLS
// connection offers the origin's last session for resumption.
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "net/http_message.hpp"

namespace agent::net {

// A transport failure (no reply) is a Error whose text never holds the URL's query.
boost::asio::awaitable<Result<HttpResponse>> http_request(HttpRequest request, HttpOptions options = {});

}  // namespace agent::net
