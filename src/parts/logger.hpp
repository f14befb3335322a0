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

namespace parts::log {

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

// Targets of the HTTP-client and engine-client libraries, which never log.
bool is_library_target(std::string_view target);

bool enabled(Level level, std::string_view target);
void write_record(Level level, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write_record(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace parts::log
