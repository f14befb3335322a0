#pragma once
// Blocking calls for coroutines. The runtime runs on one thread, so a call that blocks (a child
// process, a name lookup) runs on a small pool of threads kept for such work, and the caller
// resumes on its own executor with the result; the runtime's thread goes on serving other tasks.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace agent::sync {

// The pool behind run_blocking; its threads start on its first use.
boost::asio::thread_pool& blocking_pool();
// The pool's threads: enough for the few blocking calls that run at once (ip for each state
// collection, the WireGuard tools, file work); a long-running program or a bundle's unpacking
// holds one thread for its whole run.
inline constexpr std::size_t BLOCKING_THREADS = 4;

namespace detail {

template <typename Value>
boost::asio::awaitable<Value> take_value(boost::asio::awaitable<std::optional<Value>> call) {
  co_return std::move(*co_await std::move(call));
}

}  // namespace detail

// Runs `function` on the blocking pool and returns what it returned (an exception it threw is
// thrown to the caller). The caller's cancellation does not reach the call: it runs to its end.
// Not a coroutine itself: `function` moves straight into the pool's work item. Callers hand it
// over from a plain function too (see os/process_async.cpp): g++ 12 corrupted a lambda with
// owning captures that was a temporary inside a co_await expression.
template <typename Function, typename Value = std::invoke_result_t<Function>>
  requires(!std::is_void_v<Value>)
boost::asio::awaitable<Value> run_blocking(Function function) {
  auto initiation = [](auto handler, Function function) {
    // Keeps the caller's executor from running out of work while the call blocks.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                        function = std::move(function)]() mutable {
      std::exception_ptr failure;
      std::optional<Value> value;
      try {
        value.emplace(function());
      } catch (...) {
        failure = std::current_exception();
      }
      // The pool thread keeps no share of the result: what the call made, an exception included,
      // is released on the caller's executor, where it is used.
      auto executor = work.get_executor();
      boost::asio::dispatch(executor, [handler = std::move(handler), failure = std::move(failure),
                                       value = std::move(value)]() mutable {
        std::move(handler)(failure, std::move(value));
      });
      // Only now, with the completion handed over: the caller's context cannot run out of work,
      // and end, while this thread is still handing it over. (A context stopped and destroyed
      // while calls are running is its owner's fault: the call would complete into it.)
      work.reset();
    });
  };
  return detail::take_value(
      boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Value>)>(
          std::move(initiation), boost::asio::use_awaitable, std::move(function)));
}

}  // namespace agent::sync
