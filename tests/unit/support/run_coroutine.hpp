#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

// co_spawn needs a default-constructible result; Result<T> is not one.
template <typename T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> coroutine) {
  co_return co_await std::move(coroutine);
}

// Runs one coroutine on a fresh single-threaded context until it has finished.
template <typename T>
T run_coroutine(boost::asio::awaitable<T> coroutine) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, optional_result(std::move(coroutine)), boost::asio::use_future);
  context.run();
  return *result.get();
}

template <typename T>
struct LoggedRun {
  std::optional<T> result;
  std::string log;  // what the run wrote to standard error
};

// As run_coroutine, with the log lines the coroutine wrote.
template <typename T>
LoggedRun<T> run_capturing_log(std::function<boost::asio::awaitable<T>()> operation) {
  LoggedRun<T> out;
  testing::internal::CaptureStderr();
  out.result.emplace(run_coroutine(operation()));
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

}  // namespace test_support

namespace test_support {

// Runs `body` on `io` (which may also run detached tasks that never end) until the body has
// finished, then stops `io`; the tasks go on at the next call. Fails the test when the body has not finished within `limit`.
inline void run_until_done(boost::asio::io_context& io, boost::asio::awaitable<void> body,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr failure;
  io.restart();
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
    failure = error;
    done = true;
    io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "the test body did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace test_support
