/*
 * Holds run_blocking's pool; the local static builds it on its first call.
 */
#include "sync/blocking.hpp"

namespace agent::sync {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(BLOCKING_THREADS);
  return pool;
}

}  // namespace agent::sync
