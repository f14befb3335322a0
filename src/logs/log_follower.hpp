#pragma once
// Following one program's container log: every new line becomes a log record on the
// program's channel, sent in batches; the program's position moves to a batch's last line
// once the batch has been delivered, so a restart of following resumes from there.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_manager.hpp"
#include "engine/engine_endpoint.hpp"
#include "positions/log_positions.hpp"

namespace agent::logs {

struct FollowerOptions {
  // Log following always uses the default socket; DOCKER_HOST does not apply.
  std::string engine_socket = std::string(engine::DEFAULT_ENGINE_SOCKET);
  std::filesystem::path positions_dir = std::filesystem::path(positions::LOG_POSITIONS_DIR);
  std::chrono::steady_clock::duration engine_timeout = std::chrono::seconds(120);
  // Pause before re-reading a log from a stored position.
  std::chrono::steady_clock::duration backtrack_pause = std::chrono::seconds(6);
  // A batch goes out after this much quiet, or with the first line this long after the last send.
  std::chrono::steady_clock::duration flush_after = std::chrono::seconds(1);
  // Least time between two openings of the log stream.
  std::chrono::steady_clock::duration reopen_after = std::chrono::seconds(1);
  // After the stream ended, the container is looked at again after reopen_after, doubling up to this.
  std::chrono::steady_clock::duration recheck_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration send_pause = std::chrono::milliseconds(500);
};

// Lines a batch holds at most.
inline constexpr std::size_t MAX_BATCH_LINES = 100;

// True only when the RFC 3339 line time lies strictly after the instant of the stored
// position (microseconds since the Unix epoch), compared to the nanosecond.
bool is_log_after_last_timestamp(std::string_view line_time, std::string_view stored_position);

// The stored position's whole seconds (decimal microseconds divided towards zero; a text
// that is not a number counts as 0).
std::int64_t position_seconds(std::string_view stored_position);
// The log request's "since" for a stored position: its seconds less 60, within 32 bits.
std::int32_t resume_since(std::int64_t position_seconds);

struct LogLine {
  std::string_view time;
  std::string_view text;  // everything after the first space, line break included
};
// None for a line without a space.
std::optional<LogLine> split_log_line(std::string_view line);

// Follows the container named after the program until abandoned; returns at once when there
// is no engine or the container does not run. Abandoning it at any wait is safe.
boost::asio::awaitable<void> tail_logs(std::string program_id, channels::SharedChannelManager manager,
                                       FollowerOptions options = {});

}  // namespace agent::logs
