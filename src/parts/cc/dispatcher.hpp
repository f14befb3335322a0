#pragma once
// The table of cloud commands: one decoded command text to the call of its handler.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "parts/cc/shared_flags.hpp"

namespace parts::cc {

// Returns when the chosen handler has finished.
boost::asio::awaitable<void> parse_and_switch_message(const std::string& text,
                                                      const SharedRefreshProgramLogs& refresh_program_logs);

}  // namespace parts::cc
