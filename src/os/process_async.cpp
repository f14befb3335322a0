#include "os/process_async.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::os {
namespace asio = boost::asio;
namespace {

// Enough for the few programs that run at once (uname for each authentication, ip, the
// WireGuard tools); a long-running program holds one thread for its whole run.
constexpr std::size_t PROCESS_THREADS = 4;

asio::thread_pool& process_pool() {
  static asio::thread_pool pool(PROCESS_THREADS);
  return pool;
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> run_process_async(std::string program, std::vector<std::string> args,
                                                         std::optional<std::string> input) {
  auto initiation = [](auto handler, std::string program, std::vector<std::string> args, std::optional<std::string> input) {
    // Keeps the caller's executor from running out of work while the program runs.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(process_pool(), [handler = std::move(handler), work = std::move(work), program = std::move(program),
                                args = std::move(args), input = std::move(input)]() mutable {
      Result<ProcessOutput> result = run_process(program, args, input);
      auto executor = work.get_executor();
      asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<ProcessOutput>)>(
      std::move(initiation), asio::use_awaitable, std::move(program), std::move(args), std::move(input));
}

}  // namespace agent::os
