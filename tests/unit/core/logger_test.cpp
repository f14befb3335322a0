/*
 * Tests the logger's parts one at a time: parse_threshold turns an optional string into a Level,
 * format_line builds one output line from a time, a level and a message, and a process-wide
 * threshold set by set_threshold gates both enabled() and the debug and trace calls. The threshold
 * is shared state, so a test that changes it sets it back to Info.
 */
#include <gtest/gtest.h>

#include "core/logger.hpp"

using namespace agent::log;

TEST(LoggerThreshold, OnlyExactLowerCaseWordsSelectALevel) {
  struct Case {
    const char* value;
    Level expected;
  };
  // Only the exact lower-case words error, warn, info, debug and trace select a level. Null,
  // empty, other casing, padded words and unknown words such as "off" and "warning" all give Info.
  const Case cases[] = {
      {nullptr, Level::Info}, {"", Level::Info},        {"INFO", Level::Info},   {"Debug", Level::Info},
      {" debug", Level::Info}, {"debug ", Level::Info}, {"off", Level::Info},    {"error", Level::Error},
      {"warn", Level::Warn},  {"warning", Level::Info}, {"info", Level::Info},   {"debug", Level::Debug},
      {"trace", Level::Trace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_threshold(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(LoggerFormat, LineHasWholeUtcSecondsAndCapitalLevel) {
  using namespace std::chrono;
  // 2025-01-31T08:15:02.999Z: the fraction is cut off, not rounded.
  const sys_time<milliseconds> at = sys_days{year{2025} / 1 / 31} + hours{8} + minutes{15} + seconds{2} + milliseconds{999};
  EXPECT_EQ(format_line(at, Level::Info, "Agent version 1.0.26"),
            "2025-01-31T08:15:02Z [Plovane Agent] INFO: Agent version 1.0.26\n");
  EXPECT_EQ(format_line(at, Level::Warn, "x"), "2025-01-31T08:15:02Z [Plovane Agent] WARN: x\n");
  // The message is written as given, inner newline included, with one newline added at the end.
  EXPECT_EQ(format_line(at, Level::Error, "a\nb"), "2025-01-31T08:15:02Z [Plovane Agent] ERROR: a\nb\n");
}

TEST(LoggerFilter, TheThresholdHolds) {
  set_threshold(Level::Trace);
  EXPECT_TRUE(enabled(Level::Trace));
  set_threshold(Level::Warn);
  EXPECT_TRUE(enabled(Level::Error));
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Info));
  // Restores Info, the threshold the next test sets and expects.
  set_threshold(Level::Info);
}

namespace {
struct CountsFormatting {
  int* count;
};
}  // namespace
// A formatter that counts its own calls, so a test can see whether a record's arguments were ever
// formatted.
template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const CountsFormatting& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

TEST(LoggerFilter, RecordBelowThresholdIsNeverFormatted) {
  int formatted = 0;
  set_threshold(Level::Info);
  // At an Info threshold, debug and trace must return before formatting. Any count above zero
  // means the check happens after the arguments were formatted.
  debug("{}", CountsFormatting{&formatted});
  trace("{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
}
