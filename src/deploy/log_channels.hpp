#pragma once
// What a deployment needs from program log shipping, as callbacks that start-up fills from
// the channel manager: the refresh of the program log channels and one line sent on a
// program's channel.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "core/result.hpp"

namespace agent::deploy {

struct ProgramLogChannels {
  // Brings the program log channels in line with the cloud's grants, under the channel
  // manager's lock. The failure's message is what the log line shows.
  std::function<boost::asio::awaitable<Status>()> refresh;
  // Sends one "{RFC 3339 time} {text}" line on the program's channel; success when the program
  // has no channel. The failure's message is the channel error's debug form.
  std::function<boost::asio::awaitable<Status>(std::string program_id, std::string line)> send_log;
};

}  // namespace agent::deploy
