#pragma once
// The positions files read and written on the blocking pool (sync/blocking.hpp), so the
// runtime's thread never waits for the disk. Each call resumes its caller once the file is
// done, so one caller's loads and saves keep their order; a save still replaces the file whole.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "positions/log_positions.hpp"

namespace agent::positions {

// LogPositions::load.
boost::asio::awaitable<Result<LogPositions>> load_log_positions(std::string program_id,
                                                                std::filesystem::path directory);

// Loads the program's positions (one that fails to load counts as empty), applies `change` and
// saves them, in one go. A failed save is logged at debug level as "Error saving log positions
// for program {}: {}".
boost::asio::awaitable<void> change_log_positions(std::string program_id, std::filesystem::path directory,
                                                  std::function<void(LogPositions&)> change);

// update_log_position and advance_log_position.
boost::asio::awaitable<void> update_log_position_async(std::string program_id, std::string time,
                                                       std::filesystem::path directory);
boost::asio::awaitable<void> advance_log_position_async(std::string program_id, std::string time,
                                                        std::filesystem::path directory);

}  // namespace agent::positions
