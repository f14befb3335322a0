#pragma once
#include <boost/asio/ssl/context.hpp>

namespace agent::net {

// The one TLS client context of the process, built on first use: TLS 1.2 or newer, peer
// verification against the default trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured).
// Built once because loading a large trust bundle costs milliseconds of CPU per context.
boost::asio::ssl::context& client_tls_context();

}  // namespace agent::net
