#include "logs/log_follower.hpp"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <limits>

#include "channels/log_sending.hpp"
#include "core/logger.hpp"
#include "engine/container_logs.hpp"
#include "positions/positions_async.hpp"
#include "text/rfc3339.hpp"
#include "text/utf8.hpp"

namespace agent::logs {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::int64_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// One attempt at following: from opening the stream to its error or end.
class Attempt {
 public:
  Attempt(const std::string& program_id, const channels::SharedChannelManager& manager, const FollowerOptions& options,
          std::optional<std::string> stored_position)
      : program_id_(program_id), manager_(manager), options_(options), stored_(std::move(stored_position)) {}

  // Takes one frame of the stream: a line to ship, or one to drop.
  asio::awaitable<void> take(engine::LogFrame& frame) {
    using Source = engine::LogFrame::Source;
    if (frame.source != Source::Stdout && frame.source != Source::Stderr) co_return;
    if (frame.oversized_length > 0) {
      log::warn("Skipped a log line of {} bytes from program_id {}: longer than {} bytes", frame.oversized_length,
                program_id_, engine::MAX_LOG_FRAME);
      co_return;
    }
    std::string text = text::utf8_lossy(frame.bytes);
    const auto line = split_log_line(text);
    if (!line) co_return;
    if (stored_ && !is_log_after_last_timestamp(line->time, *stored_)) co_return;
    auto record = channels::create_payload(line->text, line->time);
    if (!record) co_return;
    batch_.push_back(channels::BatchLine{std::move(*record), std::string(line->text), std::string(line->time)});
    if (batch_.size() >= MAX_BATCH_LINES || Clock::now() - last_flush_ >= options_.flush_after) co_await flush();
  }

  // Sends what the batch holds; a delivered batch moves the position to its last line at once, so
  // that following stopped during the pause after the send does not ship the batch again.
  asio::awaitable<void> flush() {
    if (batch_.empty()) co_return;
    const std::string last_time = batch_.back().time;
    const auto advance = [&]() -> asio::awaitable<void> {
      co_await positions::advance_log_position_async(program_id_, last_time, options_.positions_dir);
    };
    co_await channels::send_batch_logs(program_id_, std::exchange(batch_, {}), manager_, options_.send_pause, advance);
    last_flush_ = Clock::now();
  }

  bool holds_lines() const { return !batch_.empty(); }

 private:
  const std::string& program_id_;
  const channels::SharedChannelManager& manager_;
  const FollowerOptions& options_;
  const std::optional<std::string> stored_;
  channels::Batch batch_;
  Clock::time_point last_flush_ = Clock::now();
};

// True once the follower has been abandoned. A wait that is cancelled then may still complete
// with an error code instead of ending the coroutine, so the loops look before going on.
asio::awaitable<bool> abandoned() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> container_runs(const std::string& program_id, const FollowerOptions& options, bool& tty) {
  std::string socket = options.engine_socket;
  std::string name = program_id;
  const auto inspection = co_await engine::inspect_container(std::move(socket), std::move(name), options.engine_timeout);
  if (!inspection) co_return false;
  tty = inspection->tty;
  co_return inspection->running;
}

}  // namespace

bool is_log_after_last_timestamp(std::string_view line_time, std::string_view stored_position) {
  const auto micros = parse_position(stored_position);
  if (!micros) return false;
  const auto line = text::parse_rfc3339_precise(line_time);
  if (!line) return false;
  // Floor division, so that instants before 1970 count the same way.
  std::int64_t seconds = *micros / 1'000'000;
  std::int64_t remainder = *micros % 1'000'000;
  if (remainder < 0) {
    --seconds;
    remainder += 1'000'000;
  }
  const text::PreciseInstant stored{std::chrono::sys_seconds(std::chrono::seconds(seconds)),
                                    static_cast<std::uint32_t>(remainder * 1000)};
  return *line > stored;
}

std::int64_t position_seconds(std::string_view stored_position) {
  return parse_position(stored_position).value_or(0) / 1'000'000;
}

std::int32_t resume_since(std::int64_t seconds) {
  const std::int64_t since = seconds - 60;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(since, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::optional<LogLine> split_log_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return LogLine{line.substr(0, space), line.substr(space + 1)};
}

asio::awaitable<void> tail_logs(std::string program_id, channels::SharedChannelManager manager,
                                FollowerOptions options) {
  struct stat st {};
  if (::stat(options.engine_socket.c_str(), &st) != 0) {
    log::error("Failed to connect to Docker: container engine socket {} not found", options.engine_socket);
    co_return;
  }
  bool tty = false;
  if (!co_await container_runs(program_id, options, tty)) co_return;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = [&timer](Clock::duration length) -> asio::awaitable<void> {
    timer.expires_after(length);
    co_await timer.async_wait(asio::use_awaitable);
  };
  Clock::time_point last_open = Clock::now() - options.reopen_after;
  while (!co_await abandoned()) {
    auto loaded = co_await positions::load_log_positions(program_id, options.positions_dir);
    const auto stored = (loaded ? *loaded : positions::LogPositions()).get_timestamp(program_id);
    std::int32_t since = 0;
    if (stored) {
      const std::int64_t seconds = position_seconds(*stored);
      log::debug("Backtracking logs for program_id: {} with the position timestamp: {}", program_id, seconds);
      co_await pause(options.backtrack_pause);
      since = resume_since(seconds);
    }
    // A stream that fails at once is not reopened in a busy loop.
    if (const auto since_open = Clock::now() - last_open; since_open < options.reopen_after) {
      co_await pause(options.reopen_after - since_open);
    }
    last_open = Clock::now();
    std::string socket = options.engine_socket;
    std::string name = program_id;
    auto stream = co_await engine::ContainerLogStream::open(std::move(socket), std::move(name), since, tty,
                                                            options.engine_timeout);
    if (!stream) {
      if (!co_await abandoned()) log::debug("Error fetching logs: {}", stream.error());
      continue;
    }

    Attempt attempt(program_id, manager, options, stored);
    for (;;) {
      // Held lines go out after a second of quiet.
      const auto window = attempt.holds_lines() ? std::optional(options.flush_after) : std::nullopt;
      auto read = co_await (*stream)->read(window);
      if (!read) {
        if (!co_await abandoned()) log::debug("Error fetching logs: {}", read.error());
        break;  // the unsent lines are read again from the stored position
      }
      if (read->kind == engine::LogRead::Kind::Quiet) {
        co_await attempt.flush();
        continue;
      }
      if (read->kind == engine::LogRead::Kind::Ended) {  // the container stopped, or the engine closed it
        co_await attempt.flush();
        // A container that runs again (a restart after a crash) is followed again.
        for (auto wait = options.reopen_after; !co_await abandoned() && !co_await container_runs(program_id, options, tty);
             wait = std::min(wait * 2, options.recheck_limit)) {
          co_await pause(wait);
        }
        break;
      }
      for (auto& frame : read->frames) co_await attempt.take(frame);
    }
  }
}

}  // namespace agent::logs
