/*
 * Declares the handlers for the cloud's start, stop and remove commands for one program's
 * container.
 */
#pragma once
// The start, stop and remove commands for one program's container.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/shared_flags.hpp"

namespace agent::control {

// Each handler takes the command's data as already parsed, or the parse error, plus the shared
// log-refresh flag for the container manager. It reports only through the log.
boost::asio::awaitable<void> handle_start_program_message(Result<boost::json::value> data,
                                                          SharedRefreshProgramLogs refresh_program_logs);
boost::asio::awaitable<void> handle_stop_program_message(Result<boost::json::value> data,
                                                         SharedRefreshProgramLogs refresh_program_logs);
boost::asio::awaitable<void> handle_remove_program_message(Result<boost::json::value> data,
                                                           SharedRefreshProgramLogs refresh_program_logs);

}  // namespace agent::control
