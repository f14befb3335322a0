/*
 * Builds the process's single TLS client context once; the local static's initialisation is
 * thread-safe.
 */
#include "net/tls.hpp"

#include <openssl/ssl.h>

namespace agent::net {

boost::asio::ssl::context& client_tls_context() {
  static boost::asio::ssl::context context = [] {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
  }();
  return context;
}

}  // namespace agent::net
