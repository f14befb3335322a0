#include "net/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace agent::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& host, const std::string& port,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             const std::string& describe) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (resolver.async_resolve(host, port, tuple) || timer.async_wait(tuple));
  if (outcome.index() == 1) co_return Error{fmt::format("error connecting to {}: name lookup timed out", describe)};
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
  co_return results;
}

}  // namespace agent::net
