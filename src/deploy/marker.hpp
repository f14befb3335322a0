#pragma once
// The deployment marker: one line in the program's log channel where a deployment begins.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "deploy/log_channels.hpp"

namespace agent::deploy {

// RFC 3339 in UTC with "+00:00", and as many fraction digits as the fraction needs (none, 3,
// 6 or 9), e.g. 2026-01-02T03:04:05.120+00:00.
std::string marker_time(std::chrono::system_clock::time_point at);
// "{time} ########### Deployment ID {build id} Deployed #############".
std::string deployment_marker_line(std::chrono::system_clock::time_point at, std::string_view build_id);

// Sends the line once; a failure ends in a debug line only.
boost::asio::awaitable<void> send_deployment_marker(std::string program_id, std::string line,
                                                    ProgramLogChannels channels);

}  // namespace agent::deploy
