#include "net/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace agent::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Results = tcp::resolver::results_type;
using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, Results)>;

// Lookups whose threads still wait for the system's resolver, abandoned ones included. Past
// this many a dead resolver has been found already: a further lookup fails at once instead of
// adding a thread.
constexpr int MAX_LOOKUPS_IN_FLIGHT = 16;
std::atomic<int> lookups_in_flight{0};

// Where a lookup's thread hands its answer over: to the caller's channel while the caller
// still waits, to nobody once it has gone on (the channel lives in the caller's frame).
struct Handover {
  std::mutex mutex;
  Answer* waiting = nullptr;
};

// Registers the caller's channel for as long as the caller's frame holds it, however the frame ends.
class Waiting {
 public:
  Waiting(std::shared_ptr<Handover> handover, Answer& answer) : handover_(std::move(handover)) {
    handover_->waiting = &answer;
  }
  ~Waiting() {
    std::lock_guard lock(handover_->mutex);
    handover_->waiting = nullptr;
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::shared_ptr<Handover> handover_;
};

// getaddrinfo blocks and cannot be cancelled, so each lookup runs on a thread of its own; the
// caller stops waiting at its deadline and the thread, when the system's resolver answers at
// last, drops the answer. No lookup ever waits behind another.
void start_lookup(std::string host, std::string port, std::shared_ptr<Handover> handover) {
  std::thread([host = std::move(host), port = std::move(port), handover = std::move(handover)] {
    asio::io_context unused;  // a resolver object needs one; the blocking call does not run it
    tcp::resolver resolver(unused);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    {
      std::lock_guard lock(handover->mutex);
      if (handover->waiting) handover->waiting->try_send(ec, std::move(results));
    }
    --lookups_in_flight;
  }).detach();
}

}  // namespace

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& host, const std::string& port,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             const std::string& describe) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code literal_error;
  const auto address = asio::ip::make_address(host, literal_error);
  const auto port_number = static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10));
  if (!literal_error && port_number != 0) co_return Results::create(tcp::endpoint(address, port_number), host, port);

  if (++lookups_in_flight > MAX_LOOKUPS_IN_FLIGHT) {
    --lookups_in_flight;
    co_return Error{fmt::format("error connecting to {}: too many name lookups in flight", describe)};
  }
  const auto executor = co_await asio::this_coro::executor;
  Answer answer(executor, 1);
  auto handover = std::make_shared<Handover>();
  const Waiting waiting(handover, answer);
  try {
    start_lookup(host, port, handover);
  } catch (const std::system_error& failure) {
    --lookups_in_flight;
    co_return Error{fmt::format("error connecting to {}: cannot start a name lookup: {}", describe, failure.what())};
  }
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (answer.async_receive(tuple) || timer.async_wait(tuple));
  if (outcome.index() == 1) co_return Error{fmt::format("error connecting to {}: name lookup timed out", describe)};
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
  co_return results;
}

}  // namespace agent::net
