#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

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

}  // namespace test_support
