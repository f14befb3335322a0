#include "sync/blocking.hpp"

namespace agent::sync {

// Enough for the few blocking calls that run at once (ip for each state collection, the
// WireGuard tools, file work); a long-running program or a bundle's unpacking holds one thread
// for its whole run.
constexpr std::size_t BLOCKING_THREADS = 4;

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(BLOCKING_THREADS);
  return pool;
}

}  // namespace agent::sync
