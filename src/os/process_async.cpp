/*
 * Wraps run_process in a coroutine by handing the blocking call to sync::run_blocking; the
 * arguments are moved into the task, so it owns them.
 */
#include "os/process_async.hpp"

#include "sync/blocking.hpp"

namespace agent::os {

boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::string program, std::vector<std::string> args,
                                                                std::chrono::milliseconds time_limit,
                                                                std::optional<std::string> input) {
  return sync::run_blocking([program = std::move(program), args = std::move(args), time_limit, input = std::move(input)] {
    return run_process(program, args, time_limit, input);
  });
}

}  // namespace agent::os
