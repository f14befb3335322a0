#pragma once
// Process-wide logger: one line per record on standard error,
// "{time} [Plovane Agent] {LEVEL}: {message}". Records below the threshold are
// dropped before their message is formatted.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace agent::log {

enum class Level : int { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "error", "warn", "info", "debug", "trace" exactly; anything else (or nothing) is info.
Level parse_threshold(const char* value);
std::string_view level_word(Level level);
// RFC 3339 UTC with whole seconds (fractions cut off), e.g. 2025-01-31T08:15:02Z.
std::string format_time(std::chrono::system_clock::time_point at);
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view message);

// Reads LOG_FILTER_LEVEL once and installs the threshold.
void init_from_env();
void set_threshold(Level level);
Level threshold();

bool enabled(Level level);
void write_record(Level level, std::string_view message);

template <typename... Args>
void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write_record(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, format, std::forward<Args>(args)...);
}

}  // namespace agent::log
