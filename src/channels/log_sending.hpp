#pragma once
// Sending log records through the shared channel manager: the follower's batches and single
// lines (the deployment marker). The public face of log shipping for other subsystems.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "channels/channel_manager.hpp"
#include "channels/log_record.hpp"
#include "core/result.hpp"

namespace agent::channels {

// Pause after every batch or line that found its channel.
inline constexpr auto SEND_PAUSE = std::chrono::milliseconds(500);

enum class BatchOutcome {
  Delivered,    // every frame was written to the program's channel
  Failed,       // the channel is managed but the send failed
  NoChannel,    // the program's channel is not managed: nothing was sent
};

// Sends the batch's frames on "program-log-channel-{id}" holding the manager's lock, then
// pauses `pause` (not when the channel is not managed). The batch is given up in every case.
// `delivered` runs as soon as every frame is written, before the pause: a caller abandoned during
// the pause still records what went out.
boost::asio::awaitable<BatchOutcome> send_batch_logs(std::string program_id, Batch batch,
                                                     SharedChannelManager manager,
                                                     std::chrono::steady_clock::duration pause = SEND_PAUSE,
                                                     std::function<boost::asio::awaitable<void>()> delivered = {});

// Sends one "{RFC 3339 time} {text}" line as a record on the program's channel. Success also
// when the channel is not managed or the line has no space (nothing is sent then).
boost::asio::awaitable<Status> send_log(std::string program_id, std::string log_line, SharedChannelManager manager,
                                        std::chrono::steady_clock::duration pause = SEND_PAUSE);

}  // namespace agent::channels
