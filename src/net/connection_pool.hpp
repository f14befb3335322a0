#pragma once
// Idle HTTP/1.1 connections kept for reuse, and the TLS sessions that let a fresh connection
// skip the full handshake. One pool per execution context, ended with it.
#include <openssl/ssl.h>

#include <boost/asio/execution_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "net/tls_connect.hpp"

namespace agent::net {

using PlainStream = boost::beast::tcp_stream;

inline constexpr std::size_t MAX_IDLE_PER_ORIGIN = 2;
inline constexpr auto MAX_IDLE_TIME = std::chrono::seconds(50);

class ConnectionPool final : public boost::asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline boost::asio::execution_context::id id;

  explicit ConnectionPool(boost::asio::execution_context& context);
  ~ConnectionPool() override;

  // The pool of the context that runs `executor`.
  template <typename Executor>
  static ConnectionPool& of(const Executor& executor) {
    return boost::asio::use_service<ConnectionPool>(boost::asio::query(executor, boost::asio::execution::context));
  }

  // The most recently used idle connection to `origin` that still looks open, if any.
  std::unique_ptr<PlainStream> take_plain(const std::string& origin);
  std::unique_ptr<TlsStream> take_tls(const std::string& origin);
  // Keeps a connection whose last exchange ended cleanly with the server willing to go on.
  void give_back(const std::string& origin, std::unique_ptr<PlainStream> stream);
  void give_back(const std::string& origin, std::unique_ptr<TlsStream> stream);

  // Offers the last session of `origin` to a fresh connection's handshake.
  void offer_session(const std::string& origin, SSL* ssl);
  // Keeps the connection's session for the next fresh connection to `origin`.
  void keep_session(const std::string& origin, SSL* ssl);

 private:
  using Stream = std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>>;
  struct Idle {
    std::string origin;
    Stream stream;
    std::chrono::steady_clock::time_point since;
  };

  void shutdown() override;
  Stream take(const std::string& origin, std::size_t kind);
  void keep(const std::string& origin, Stream stream);
  // Drops the connections idle for too long; the caller holds the lock.
  void drop_expired(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::vector<Idle> idle_;  // the most recently used last
  std::map<std::string, SSL_SESSION*> sessions_;
};

}  // namespace agent::net
