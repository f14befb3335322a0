#include "net/connection_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace agent::net {
namespace {

// An idle connection is still usable when the server has neither closed it nor sent anything
// (an unasked-for answer means the server is about to close it).
bool looks_open(PlainStream& stream) {
  auto& socket = stream.socket();
  if (!socket.is_open()) return false;
  char byte;
  const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

PlainStream& lowest(std::unique_ptr<PlainStream>& stream) { return *stream; }
PlainStream& lowest(std::unique_ptr<TlsStream>& stream) { return stream->next_layer(); }

}  // namespace

ConnectionPool::ConnectionPool(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

ConnectionPool::~ConnectionPool() {
  for (auto& [origin, session] : sessions_) SSL_SESSION_free(session);
}

void ConnectionPool::shutdown() {
  std::lock_guard lock(mutex_);
  idle_.clear();  // the sockets close while the context's reactor still runs
}

std::unique_ptr<PlainStream> ConnectionPool::take_plain(const std::string& origin) {
  auto stream = take(origin, 0);
  return stream.index() == 0 ? std::move(std::get<0>(stream)) : nullptr;
}

std::unique_ptr<TlsStream> ConnectionPool::take_tls(const std::string& origin) {
  auto stream = take(origin, 1);
  return stream.index() == 1 ? std::move(std::get<1>(stream)) : nullptr;
}

void ConnectionPool::give_back(const std::string& origin, std::unique_ptr<PlainStream> stream) {
  keep(origin, std::move(stream));
}

void ConnectionPool::give_back(const std::string& origin, std::unique_ptr<TlsStream> stream) {
  keep(origin, std::move(stream));
}

ConnectionPool::Stream ConnectionPool::take(const std::string& origin, std::size_t kind) {
  std::lock_guard lock(mutex_);
  drop_expired(std::chrono::steady_clock::now());
  for (auto it = idle_.rbegin(); it != idle_.rend();) {
    if (it->origin != origin || it->stream.index() != kind) {
      ++it;
      continue;
    }
    Idle found = std::move(*it);
    idle_.erase(std::next(it).base());
    const bool open = std::visit([](auto& stream) { return looks_open(lowest(stream)); }, found.stream);
    if (open) return std::move(found.stream);
    it = idle_.rbegin();  // erased: start again from the newest of the rest
  }
  return {};
}

void ConnectionPool::keep(const std::string& origin, Stream stream) {
  std::visit([](auto& s) { lowest(s).expires_never(); }, stream);
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  drop_expired(now);
  std::size_t same_origin = 0;
  for (const auto& idle : idle_) same_origin += idle.origin == origin;
  if (same_origin >= MAX_IDLE_PER_ORIGIN) {
    const auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.origin == origin; });
    idle_.erase(oldest);
  }
  idle_.push_back(Idle{origin, std::move(stream), now});
}

void ConnectionPool::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(idle_, [&](const Idle& idle) { return now - idle.since >= MAX_IDLE_TIME; });
}

// The pool holds and hands out copies of sessions: OpenSSL marks a connection's session as not
// resumable when the connection is dropped without a TLS shutdown, as kept and failed
// connections are.
void ConnectionPool::offer_session(const std::string& origin, SSL* ssl) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(origin);
  if (found == sessions_.end()) return;
  if (SSL_SESSION* copy = SSL_SESSION_dup(found->second)) {
    SSL_set_session(ssl, copy);
    SSL_SESSION_free(copy);
  }
}

void ConnectionPool::keep_session(const std::string& origin, SSL* ssl) {
  SSL_SESSION* current = SSL_get1_session(ssl);
  if (!current) return;
  SSL_SESSION* session = SSL_SESSION_is_resumable(current) ? SSL_SESSION_dup(current) : nullptr;
  SSL_SESSION_free(current);
  if (!session) return;
  std::lock_guard lock(mutex_);
  auto& kept = sessions_[origin];
  if (kept) SSL_SESSION_free(kept);
  kept = session;
}

}  // namespace agent::net
