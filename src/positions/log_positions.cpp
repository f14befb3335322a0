/*
 * Reads and writes one JSON positions file per program, converts its text to LogPositions and
 * back, and moves a program's resume point once log lines are shipped. load checks the id, creates
 * a missing file by saving empty positions, and otherwise reads and decodes the file; save creates
 * the directory when stat fails and replaces the file whole. update_log_position and
 * advance_log_position both load, fall back to empty positions when loading fails, and then go
 * through store_position. store_position parses the RFC 3339 time, subtracts 60 seconds and saves
 * with refresh_tailing cleared; advance returns early while refresh_tailing is set.
 */
#include "positions/log_positions.hpp"

#include <sys/stat.h>

#include <boost/json/value.hpp>

#include <system_error>

#include <fmt/format.h>

#include "os/files.hpp"
#include "json/strict.hpp"
#include "core/logger.hpp"
#include "text/rfc3339.hpp"

namespace agent::positions {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace {


// Refusing '/' keeps the name to a single path component under the directory, and a NUL would cut
// short the C string that stat receives.
Status check_program_id(std::string_view program_id) {
  if (program_id.find('/') != std::string_view::npos || program_id.find('\0') != std::string_view::npos) {
    return Error{"the program id cannot name a log positions file"};
  }
  return Ok{};
}

fs::path positions_file(const fs::path& directory, std::string_view program_id) {
  return directory / fmt::format("{}.json", program_id);
}

// A position is either {"timestamp":"..."} or a one-member array; ["42"] gives timestamp "42",
// while ["42",1] fails with "invalid length 2, expected 1 member". The string is not checked to be
// numeric.
Result<LogPositionData> decode_position(const bj::value& value) {
  if (const bj::array* members = value.if_array()) {
    if (members->size() != 1) return Error{fmt::format("invalid length {}, expected 1 member", members->size())};
    if (!(*members)[0].is_string()) return Error{"invalid type for `timestamp`, expected a string"};
    return LogPositionData{std::string((*members)[0].get_string())};
  }
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(timestamp, json::required_string(*object, "timestamp"));
  return LogPositionData{std::move(timestamp)};
}

// A single entry that fails to decode fails the whole map; an empty object yields an empty map.
Result<std::map<std::string, LogPositionData>> decode_positions_map(const bj::value& value) {
  if (!value.is_object()) return Error{"invalid type for `last_position`, expected an object"};
  std::map<std::string, LogPositionData> out;
  for (const auto& [key, entry] : value.get_object()) {
    AGENT_TRY(position, decode_position(entry));
    out.insert_or_assign(std::string(key), std::move(position));
  }
  return out;
}

}  // namespace

// Only the object form is written, never the array form that decode also accepts; std::map
// iterates in key order, so equal positions always give the same text.
std::string encode_log_positions(const LogPositions& positions) {
  bj::object last_position;
  for (const auto& [program_id, position] : positions.last_position) {
    bj::object entry;
    entry.emplace("timestamp", position.timestamp);
    last_position.emplace(program_id, std::move(entry));
  }
  bj::object document;
  document.emplace("last_position", std::move(last_position));
  document.emplace("refresh_tailing", positions.refresh_tailing);
  return json::to_text(document);
}

// The array form must be exactly [map, bool]: [{"p":{"timestamp":"5"}},true] gives one entry with
// refresh_tailing true, and [{},1] fails because 1 is not a boolean.
Result<LogPositions> decode_log_positions(std::string_view text) {
  // Of a program id that repeats in the map, the later entry counts.
  AGENT_TRY(document, json::parse_strict(text, "last_position"));
  LogPositions positions;
  if (const bj::array* members = document.if_array()) {
    if (members->size() != 2) return Error{fmt::format("invalid length {}, expected 2 members", members->size())};
    AGENT_TRY(last_position, decode_positions_map((*members)[0]));
    if (!(*members)[1].is_bool()) return Error{"invalid type for `refresh_tailing`, expected a boolean"};
    positions.last_position = std::move(last_position);
    positions.refresh_tailing = (*members)[1].get_bool();
    return positions;
  }
  AGENT_TRY(object, json::as_object(document));
  const bj::value* last_position_value = object->if_contains("last_position");
  // A missing map is an error rather than an empty map.
  if (last_position_value == nullptr) return Error{"missing field `last_position`"};
  AGENT_TRY(last_position, decode_positions_map(*last_position_value));
  AGENT_TRY(refresh_tailing, json::required_bool(*object, "refresh_tailing"));
  positions.last_position = std::move(last_position);
  positions.refresh_tailing = refresh_tailing;
  return positions;
}

Result<LogPositions> LogPositions::load(std::string_view program_id, const fs::path& directory) {
  if (auto valid = check_program_id(program_id); !valid) return Error{valid.error()};
  const fs::path path = positions_file(directory, program_id);
  struct stat st {};
  // Any stat failure, not only a missing file, counts as absent and leads to a save of empty
  // positions; a file that exists but cannot be read or decoded returns that error instead.
  if (::stat(path.c_str(), &st) != 0) {
    LogPositions fresh;
    // If this first save fails, load fails too, even though empty positions were built.
    if (auto saved = fresh.save(program_id, directory); !saved) return Error{saved.error()};
    return fresh;
  }
  AGENT_TRY(content, os::read_whole_file(path));
  return decode_log_positions(content);
}

Status LogPositions::save(std::string_view program_id, const fs::path& directory) const {
  if (auto valid = check_program_id(program_id); !valid) return Error{valid.error()};
  struct stat st {};
  // An existing directory keeps its mode; a created one gets exactly 0750 because the permissions
  // are replaced rather than masked.
  if (::stat(directory.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return Error{fmt::format("cannot create {}: {}", directory.string(), ec.message())};
    fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace, ec);
    if (ec) return Error{fmt::format("cannot set the mode of {}: {}", directory.string(), ec.message())};
  }
  // Replaced whole, not rewritten in place: a reader racing the write must never meet a torn
  // file, which would cost the program its resume point.
  return os::replace_file_atomically(positions_file(directory, program_id), encode_log_positions(*this), 0640, false);
}

// The id is copied into a std::string because the map's default comparator only compares
// std::string keys.
std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
  const auto entry = last_position.find(std::string(program_id));
  if (entry == last_position.end()) return std::nullopt;
  return entry->second.timestamp;
}

void LogPositions::set_position(std::string program_id, LogPositionData position) {
  last_position.insert_or_assign(std::move(program_id), std::move(position));
}

namespace {

// Moves `positions` to 60 s before `time` and saves them; refresh_tailing is cleared.
void store_position(LogPositions positions, std::string_view program_id, std::string_view time,
                    const fs::path& directory) {
  // An unparsable time leaves the file untouched and is reported only at debug level.
  const auto instant = text::parse_rfc3339(time);
  if (!instant) {
    log::debug("Failed to parse log timestamp: {}", time);
    return;
  }
  // Resuming from a minute before the line re-sends a little rather than losing any.
  const auto position = *instant - std::chrono::seconds(60);
  // The count is in the instant's own duration unit. With microseconds, an instant of 100000000
  // stores "40000000".
  positions.set_position(std::string(program_id), {std::to_string(position.time_since_epoch().count())});
  // Clearing the flag unfreezes the position, so later advance_log_position calls move it again.
  positions.refresh_tailing = false;
  if (auto saved = positions.save(program_id, directory); !saved) {
    log::debug("Error saving log positions for program {}: {}", program_id, saved.error());
  }
}

}  // namespace

void update_log_position(std::string_view program_id, std::string_view time, const fs::path& directory) {
  auto loaded = LogPositions::load(program_id, directory);
  // A load failure, such as an undecodable file, is replaced by empty positions, so this save
  // overwrites the file with only this program's entry.
  store_position(loaded ? std::move(*loaded) : LogPositions(), program_id, time, directory);
}

void advance_log_position(std::string_view program_id, std::string_view time, const fs::path& directory) {
  auto loaded = LogPositions::load(program_id, directory);
  LogPositions positions = loaded ? std::move(*loaded) : LogPositions();
  // A frozen position is neither moved nor saved, although the load may already have created the
  // file.
  if (positions.refresh_tailing) return;
  store_position(std::move(positions), program_id, time, directory);
}

}  // namespace agent::positions
