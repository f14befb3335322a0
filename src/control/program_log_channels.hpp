#pragma once
// The channel manager as deployments see it.
#include "channels/channel_manager.hpp"
#include "core/shared_flags.hpp"
#include "deploy/log_channels.hpp"

namespace agent::control {

deploy::ProgramLogChannels program_log_channels(channels::SharedChannelManager manager,
                                                SharedRefreshProgramLogs refresh_program_logs);

}  // namespace agent::control
