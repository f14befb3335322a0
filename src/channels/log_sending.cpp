/*
 * Ships log records on a program's channel through the shared manager. Each function holds the
 * manager's lock only while it checks that the channel is managed and sends, and it releases the
 * lock before logging and pausing, so a pause never holds up other users of the manager.
 */
#include "channels/log_sending.hpp"

#include "core/logger.hpp"
#include "sync/timers.hpp"

namespace agent::channels {
namespace asio = boost::asio;

asio::awaitable<BatchOutcome> send_batch_logs(std::string program_id, Batch batch, SharedChannelManager manager,
                                              std::chrono::steady_clock::duration pause,
                                              std::function<asio::awaitable<void>()> delivered) {
  Status sent = Ok{};
  // Read under the lock with the send so that the pause after the last chunk can be taken once the
  // lock is released.
  std::chrono::steady_clock::duration chunk_pause{};
  {
    auto locked = co_await manager->lock();
    std::string channel_name = program_channel_name(program_id);
    // Returns before any pause, and the batch is dropped.
    if (!co_await locked->is_managed(std::move(channel_name))) co_return BatchOutcome::NoChannel;
    std::vector<std::string> frames;
    frames.reserve(batch.size());
    // Only the frames are moved out; each line's text stays behind for the debug log below.
    for (BatchLine& line : batch) frames.push_back(std::move(line.frame));
    sent = co_await locked->send_program_batch_logs(program_id, std::move(frames));
    chunk_pause = locked->options().timings.chunk_pause;
  }
  if (sent) {
    // Runs before the pause, so the delivery is recorded even if the caller is abandoned while it
    // waits.
    if (delivered) co_await delivered();
    if (log::enabled(log::Level::Debug)) {
      for (const BatchLine& line : batch) log::debug("Sent Docker log to cloud for program_id {}: {}", program_id, line.text);
    }
  } else {
    log::debug("Failed to send batch logs for program_id: {}, Error: {}", program_id, debug_form(sent.error()));
  }
  // The pause after the last chunk, then the pause after every batch.
  co_await sync::sleep_for(chunk_pause + pause);
  // A failed batch waits as long as a delivered one before it reports Failed.
  co_return sent ? BatchOutcome::Delivered : BatchOutcome::Failed;
}

asio::awaitable<Status> send_log(std::string program_id, std::string log_line, SharedChannelManager manager,
                                 std::chrono::steady_clock::duration pause) {
  std::string text;
  {
    auto locked = co_await manager->lock();
    std::string channel_name = program_channel_name(program_id);
    // Unmanaged channel: nothing is sent and there is no pause.
    if (!co_await locked->is_managed(std::move(channel_name))) co_return Ok{};
    const auto space = log_line.find(' ');
    // A line with no space gives no time to split on, so it is skipped silently.
    if (space == std::string::npos) co_return Ok{};
    // The split is at the first space only: "<time> disk is full" gives time "<time>" and text
    // "disk is full".
    std::string time = log_line.substr(0, space);
    text = log_line.substr(space + 1);
    auto sent = co_await locked->send_program_log(program_id, text, std::move(time));
    // Returns the send error without pausing.
    if (!sent) {
      log::debug("Failed to send log: {} to channel: {}, Error: {}", log_line, program_id, debug_form(sent.error()));
      co_return sent;
    }
  }
  log::debug("Sent Docker log to cloud for program_id {}: {}", program_id, text);
  co_await sync::sleep_for(pause);
  co_return Ok{};
}

}  // namespace agent::channels
