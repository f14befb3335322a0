#pragma once
// The table of cloud commands: one decoded command text to the call of its handler.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/shared_flags.hpp"
#include "deploy/log_channels.hpp"

namespace agent::control {

// Returns when the chosen handler has finished.
boost::asio::awaitable<void> dispatch_command(const std::string& text,
                                              const SharedRefreshProgramLogs& refresh_program_logs,
                                              const deploy::ProgramLogChannels& channels);

}  // namespace agent::control
