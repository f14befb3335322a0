// The idle floor: the agent's fast idle cycles for N programs and nothing else, on one Asio
// thread as the agent's runtime is. No sockets, no TLS, no records: what these cycles cost on
// this machine under its present load, which the agent's own idle cost stands beside.
//
//   the log supervisor's tick            every 5 ms
//   the channels' inbound task           5 ms pause, then a 20 ms wait on each of N silent channels
//   the command link's read loop         100 ms pause, then a 50 ms read window
//
// The slower cycles (pings, heartbeat, reports: a few a second at most) are left out.
// Usage: idle-floor N (runs until killed).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> supervisor_tick() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += 5ms;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> channel_inbound(int channels) {
  for (;;) {
    co_await pause(5ms);
    for (int channel = 0; channel < channels; ++channel) co_await pause(20ms);
  }
}

asio::awaitable<void> command_link_reads() {
  for (;;) {
    co_await pause(100ms);
    co_await pause(50ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int programs = argc > 1 ? std::stoi(argv[1]) : 0;
  asio::io_context runtime(1);
  asio::co_spawn(runtime, supervisor_tick(), asio::detached);
  asio::co_spawn(runtime, channel_inbound(programs), asio::detached);
  asio::co_spawn(runtime, command_link_reads(), asio::detached);
  runtime.run();
  return EXIT_FAILURE;
}
