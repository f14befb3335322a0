/*
 * Formats the deployment marker line with a UTC timestamp and sends it once through the program
 * log channels callback.
 */
#include "deploy/marker.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/logger.hpp"

namespace agent::deploy {

std::string marker_time(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto nanoseconds_since_epoch = duration_cast<nanoseconds>(at.time_since_epoch());
  const auto whole = floor<seconds>(nanoseconds_since_epoch);
  // floor rounds down even before the epoch, so the fraction is always 0 to 999,999,999 ns; e.g.
  // 120,000,000 ns gives ".120".
  const long long fraction = (nanoseconds_since_epoch - whole).count();
  std::string digits;
  // The shortest of 3, 6 or 9 digits that shows the fraction exactly: 1,500 ns is not whole
  // microseconds, so it prints ".000001500".
  if (fraction % 1000000 == 0) {
    if (fraction != 0) digits = fmt::format(".{:03}", fraction / 1000000);
  } else if (fraction % 1000 == 0) {
    digits = fmt::format(".{:06}", fraction / 1000);
  } else {
    digits = fmt::format(".{:09}", fraction);
  }
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", sys_seconds(whole), digits);
}

std::string deployment_marker_line(std::chrono::system_clock::time_point at, std::string_view build_id) {
  return fmt::format("{} ########### Deployment ID {} Deployed #############", marker_time(at), build_id);
}

boost::asio::awaitable<void> send_deployment_marker(std::string program_id, std::string line,
                                                    ProgramLogChannels channels) {
  const auto sent = co_await channels.send_log(std::move(program_id), std::move(line));
  if (!sent) log::debug("Error while sending log: {}", sent.error().message);
}

}  // namespace agent::deploy
