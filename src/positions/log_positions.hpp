#pragma once
// Per-program log positions: how far a program's container log has been shipped, and
// whether that position is frozen. One small JSON file per program, loaded, changed and
// saved by each user without a lock; a save replaces the file whole, so a reader never
// meets a partly written one.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::positions {

inline constexpr std::string_view LOG_POSITIONS_DIR = "/opt/plovane/programs/log_positions";

struct LogPositionData {
  // Microseconds since the Unix epoch (UTC) as a decimal integer.
  std::string timestamp;
};

class LogPositions {
 public:
  // By program id; in practice one entry, the file's own program.
  std::map<std::string, LogPositionData> last_position;
  // true while the position is frozen.
  bool refresh_tailing = false;

  // Empty positions, not frozen.
  LogPositions() = default;

  // The program's file "{directory}/{id}.json"; a missing file is created holding empty
  // positions. An id containing "/" or NUL names no file and fails without touching the
  // file system.
  static Result<LogPositions> load(std::string_view program_id,
                                   const std::filesystem::path& directory = std::filesystem::path(LOG_POSITIONS_DIR));
  // Writes the program's file: the directory is created with mode 0750 when missing, the
  // file gets mode 0640. Written to a temporary file in the same directory and renamed
  // over the old one.
  Status save(std::string_view program_id,
              const std::filesystem::path& directory = std::filesystem::path(LOG_POSITIONS_DIR)) const;

  std::optional<std::string> get_timestamp(std::string_view program_id) const;
  void set_position(std::string program_id, LogPositionData position);
};

// Stores the position of a shipped log line written at `time` (RFC 3339): 60 seconds before
// it, in microseconds, with refresh_tailing cleared. Failures are logged at debug level.
void update_log_position(std::string_view program_id, std::string_view time,
                         const std::filesystem::path& directory = std::filesystem::path(LOG_POSITIONS_DIR));

// As update_log_position, but only while the position is not frozen: what log following
// stores once a batch of lines has been delivered, with the time of its last line. One
// load and at most one save.
void advance_log_position(std::string_view program_id, std::string_view time,
                          const std::filesystem::path& directory = std::filesystem::path(LOG_POSITIONS_DIR));

// The file's JSON text, compact: {"last_position":{...},"refresh_tailing":false}
std::string encode_log_positions(const LogPositions& positions);
// Reads the file's JSON text; each of the two objects may also be an array of its member values.
Result<LogPositions> decode_log_positions(std::string_view text);

}  // namespace agent::positions
