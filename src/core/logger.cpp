/*
 * Parses the threshold from the environment and keeps it in an atomic shared by all threads. Each
 * record is formatted and written as one line on standard error. The log templates call enabled
 * before formatting, and write_record stamps the current time through format_line.
 */
#include "core/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "core/constants.hpp"

namespace agent::log {
namespace {

// Info until init_from_env or set_threshold replaces it; loads and stores are relaxed, as no other
// data is published together with it.
std::atomic<Level> g_threshold{Level::Info};

}  // namespace

Level parse_threshold(const char* value) {
  if (value == nullptr) return Level::Info;
  const std::string_view v(value);
  if (v == "error") return Level::Error;
  if (v == "warn") return Level::Warn;
  if (v == "info") return Level::Info;
  if (v == "debug") return Level::Debug;
  if (v == "trace") return Level::Trace;
  return Level::Info;
}

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_time(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(at));
  std::tm utc{};
  // gmtime_r fills a caller-owned struct rather than gmtime's shared static one, so records
  // formatted concurrently don't overwrite each other's time.
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view message) {
  return fmt::format("{} [Plovane Agent] {}: {}\n", format_time(at), level_word(level), message);
}

void init_from_env() { set_threshold(parse_threshold(std::getenv(LOG_FILTER_LEVEL))); }

void set_threshold(Level level) { g_threshold.store(level, std::memory_order_relaxed); }

Level threshold() { return g_threshold.load(std::memory_order_relaxed); }

// Lower values are more severe: with threshold Info (2), Warn (1) passes and Debug (3) is dropped.
bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(threshold()); }

void write_record(Level level, std::string_view message) {
  const std::string line = format_line(std::chrono::system_clock::now(), level, message);
  // One write per line keeps lines of concurrent tasks whole; a failed write is ignored.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A zero return or an error ends the line early; the rest of it is dropped, not retried.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace agent::log
