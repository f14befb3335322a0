#pragma once
#include <boost/asio/post.hpp>

#include <cstddef>
#include <latch>
#include <memory>

#include "sync/blocking.hpp"

namespace test_support {

// Returns once every call handed to the blocking pool so far has ended, its completion handed
// to its caller's executor included: each of the pool's threads has taken one of these jobs, and
// they wait for one another, so no thread is still on an earlier call. A test calls it before an
// io_context dies on which tasks may wait for such a call (tasks that never end, stopped with the
// context): the call would complete into a destroyed context.
inline void finish_blocking_calls() {
  const auto all_here = std::make_shared<std::latch>(agent::sync::BLOCKING_THREADS + 1);
  for (std::size_t i = 0; i < agent::sync::BLOCKING_THREADS; ++i) {
    boost::asio::post(agent::sync::blocking_pool(), [all_here] { all_here->arrive_and_wait(); });
  }
  all_here->arrive_and_wait();
}

}  // namespace test_support
