/*
 * Checks the helpers that decide where a followed log resumes. A line's RFC 3339 time counts only
 * if it is strictly after the stored position, a microsecond count as text. Positions convert to
 * whole seconds, truncated toward zero, and the resume point is a minute earlier, clamped to the
 * int32 range. A log line splits at its first space into time and text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "logs/log_follower.hpp"

using namespace agent::logs;

TEST(LogFollower, OnlyLinesStrictlyAfterTheStoredPositionCount) {
  struct Case {
    const char* time;
    const char* position;
    bool after;
  };
  // Times with an offset are compared as UTC instants, and a nanosecond past the stored
  // microsecond counts as after. A position or time that cannot be parsed never counts.
  const Case cases[] = {
      {"2024-05-01T09:59:01.500000000Z", "1714557541500000", false},
      {"2024-05-01T09:59:01.500000001Z", "1714557541500000", true},
      {"2024-05-01T11:59:01.6+02:00", "1714557541500000", true},
      {"2024-05-01T09:59:01Z", "1714557541500000", false},
      {"1969-12-31T23:59:59.000001Z", "-1000000", true},
      {"1969-12-31T23:59:58.999999Z", "-1000000", false},
      {"2024-05-01T09:59:01.6Z", "+1714557541500000", true},
      {"2024-05-01T09:59:01.6Z", "not a number", false},
      {"2024-05-01T09:59:01.6Z", "", false},
      {"yesterday", "0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_log_after_last_timestamp(c.time, c.position), c.after) << c.time << " " << c.position;
}

TEST(LogFollower, TheResumePointIsAMinuteBeforeTheStoredSeconds) {
  EXPECT_EQ(position_seconds("1714557541500000"), 1714557541);
  EXPECT_EQ(resume_since(position_seconds("1714557541500000")), 1714557481);
  EXPECT_EQ(position_seconds("-1500000"), -1);  // towards zero
  // A position that cannot be parsed gives 0 seconds, so the resume point is 0 minus 60, which is
  // -60.
  EXPECT_EQ(position_seconds("12x"), 0);
  EXPECT_EQ(resume_since(position_seconds("12x")), -60);
  // 2 to the power of 40 minus 60 is outside the int32 range, so it clamps to the largest int32,
  // and its negative to the smallest.
  EXPECT_EQ(resume_since(std::int64_t{1} << 40), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(resume_since(-(std::int64_t{1} << 40)), std::numeric_limits<std::int32_t>::min());
}

TEST(LogFollower, ALineIsSplitAtItsFirstSpace) {
  const auto line = split_log_line("2024-05-01T10:00:00.123456789Z hello  world\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->time, "2024-05-01T10:00:00.123456789Z");
  EXPECT_EQ(line->text, "hello  world\n");
  // Only the first space splits: the text keeps its inner double space and newline, and is empty
  // when nothing follows the space.
  EXPECT_EQ(split_log_line("2024-05-01T10:00:00Z ")->text, "");
  EXPECT_FALSE(split_log_line("no-space"));
}
