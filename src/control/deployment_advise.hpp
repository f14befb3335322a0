#pragma once
// The deployment advisory: the command's manifest handed to a deployment.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/shared_flags.hpp"
#include "deploy/log_channels.hpp"

namespace agent::control {

// Returns when the deployment has ended; an unreadable manifest is logged and dropped.
boost::asio::awaitable<void> handle_deployment_advise_message(Result<boost::json::value> data,
                                                              deploy::ProgramLogChannels channels,
                                                              SharedRefreshProgramLogs refresh_program_logs);

}  // namespace agent::control
