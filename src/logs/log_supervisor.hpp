#pragma once
// The log supervisor: while online it keeps one log run, which follows the container log of
// every device program that has a container, and replaces the run whenever
// RefreshProgramLogs has been cleared; while autonomous it follows nothing. It waits for a change
// of either flag and acts on it at once, so an idle supervisor never wakes.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "channels/channel_manager.hpp"
#include "core/result.hpp"
#include "core/shared_flags.hpp"
#include "logs/log_follower.hpp"

namespace agent::logs {

struct SupervisorOptions {
  // A run whose listing failed tries again after this, while it is current.
  std::chrono::steady_clock::duration retry_after = std::chrono::seconds(5);
};

// The programs a run follows, in the device programs' order; failures are logged inside.
using ProgramsToFollow = std::function<boost::asio::awaitable<Result<std::vector<std::string>>>()>;
// Follows one program until abandoned, or returns when there is nothing to follow.
using FollowProgram = std::function<boost::asio::awaitable<void>(std::string program_id)>;

// The supervisor task of the agent: the device programs that have a container (any state),
// each followed by tail_logs.
boost::asio::awaitable<void> send_program_logs(SharedConnectionMode connection_mode,
                                               channels::SharedChannelManager manager,
                                               SharedRefreshProgramLogs refresh_program_logs);

// The supervisor with what it follows handed in.
boost::asio::awaitable<void> supervise_log_runs(SharedConnectionMode connection_mode,
                                                SharedRefreshProgramLogs refresh_program_logs,
                                                ProgramsToFollow programs_to_follow, FollowProgram follow,
                                                SupervisorOptions options = {});

// The device programs whose ids name one of the containers, in the programs' order.
std::vector<std::string> followed_programs(const std::vector<std::string>& program_ids,
                                           const std::vector<std::string>& container_names);

}  // namespace agent::logs
