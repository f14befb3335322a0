/*
 * Runs each blocking positions call as one work item on the blocking pool while the calling
 * coroutine waits for it. Each wrapper takes its arguments by value, so they live in the coroutine
 * frame for as long as the work runs.
 */
#include "positions/positions_async.hpp"

#include "core/logger.hpp"
#include "sync/blocking.hpp"

namespace agent::positions {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The work items capture by reference: the coroutine's frame, which holds the arguments, waits
// for them to finish.

asio::awaitable<Result<LogPositions>> load_log_positions(std::string program_id, fs::path directory) {
  const auto work = [&] { return LogPositions::load(program_id, directory); };
  co_return co_await sync::run_blocking(work);
}

asio::awaitable<void> change_log_positions(std::string program_id, fs::path directory,
                                           std::function<void(LogPositions&)> change) {
  // Load, change and save share one work item, so none of this caller's other steps can come
  // between them; when loading fails, change is given empty positions.
  const auto work = [&] {
    auto loaded = LogPositions::load(program_id, directory);
    LogPositions positions = loaded ? std::move(*loaded) : LogPositions();
    change(positions);
    if (auto saved = positions.save(program_id, directory); !saved) {
      log::debug("Error saving log positions for program {}: {}", program_id, saved.error());
    }
    // The Ok result carries nothing: save failures are only logged, and the caller cannot see
    // them.
    return Ok{};
  };
  co_await sync::run_blocking(work);
}

asio::awaitable<void> update_log_position_async(std::string program_id, std::string time, fs::path directory) {
  // update_log_position and advance_log_position log their own failures, so the Ok returned by
  // these work items reports nothing.
  const auto work = [&] {
    update_log_position(program_id, time, directory);
    return Ok{};
  };
  co_await sync::run_blocking(work);
}

asio::awaitable<void> advance_log_position_async(std::string program_id, std::string time, fs::path directory) {
  const auto work = [&] {
    advance_log_position(program_id, time, directory);
    return Ok{};
  };
  co_await sync::run_blocking(work);
}

}  // namespace agent::positions
