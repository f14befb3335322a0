/*
 * Tests `parse_rfc3339` to microseconds and `parse_rfc3339_precise` to whole seconds plus
 * nanoseconds, both returning an empty result for malformed text. Also checks that
 * `format_rfc3339_utc` output parses back to the same instant.
 */
#include <gtest/gtest.h>

#include "text/rfc3339.hpp"

using agent::text::parse_rfc3339;

TEST(Rfc3339, InstantsWithOffsetsAndFractions) {
  struct Case {
    const char* text;
    long long micros;
  };
  // The +02:00 and -03:00 cases both name 10:00:01 UTC. Digits past the sixth are dropped, not
  // rounded (…123456789 gives …123456). A lowercase `t` and `z` and a space separator are
  // accepted.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T09:59:01.5Z", 1714557541500000},
      {"2024-05-01T12:00:01.5+02:00", 1714557601500000},
      {"2024-05-01T07:00:01.123456789-03:00", 1714557601123456},
      {"2024-02-29t23:59:59z", 1709251199000000},
      {"2024-05-01 09:59:01Z", 1714557541000000},
  };
  for (const Case& c : cases) {
    const auto instant = parse_rfc3339(c.text);
    ASSERT_TRUE(instant) << c.text;
    EXPECT_EQ(instant->time_since_epoch().count(), c.micros) << c.text;
  }
  // In order these are: a February 29 outside a leap year, hour 24, no offset, a one-digit offset
  // hour, trailing text, a two-digit year, and a dot with no digits.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:00:00", "2024-05-01T12:00:00+2:00",
                          "2024-05-01T12:00:00Zx", "24-05-01T12:00:00Z", "2024-05-01T12:00:00.+00:00"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Rfc3339, PreciseInstantsKeepNineDigitsOverTheWholeRange) {
  using agent::text::parse_rfc3339_precise;
  struct Case {
    const char* text;
    long long seconds;
    unsigned nanoseconds;
  };
  // The nanosecond field keeps nine digits and drops a tenth. Before the epoch the seconds go down
  // to -1 and the fraction stays positive. The year-2300 count does not fit in 32 bits.
  const Case cases[] = {
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789},
      {"2024-05-01T10:00:00.1234567891Z", 1714557600, 123456789},
      {"2024-05-01T12:00:01.5+02:00", 1714557601, 500000000},
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
      {"2300-01-01T00:00:00Z", 10413792000, 0},
  };
  for (const Case& c : cases) {
    const auto instant = parse_rfc3339_precise(c.text);
    ASSERT_TRUE(instant) << c.text;
    EXPECT_EQ(instant->seconds.time_since_epoch().count(), c.seconds) << c.text;
    EXPECT_EQ(instant->nanoseconds, c.nanoseconds) << c.text;
  }
  // The same text at microsecond precision: -1 s + 250000 µs = -750000 µs.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.25Z")->time_since_epoch().count(), -750000);
}

TEST(FormatRfc3339, UtcWithTheFractionItNeeds) {
  using namespace std::chrono;
  // 12:00:01 UTC on 1 May 2024, a whole second.
  const sys_time<microseconds> noon = sys_days{2024y / May / 1} + 12h + 1s;
  EXPECT_EQ(agent::text::format_rfc3339_utc(noon), "2024-05-01T12:00:01+00:00");
  // Whole seconds get no fraction; otherwise the fraction takes three or six digits, whichever
  // holds it, and the offset is always written +00:00.
  EXPECT_EQ(agent::text::format_rfc3339_utc(noon + 500ms), "2024-05-01T12:00:01.500+00:00");
  EXPECT_EQ(agent::text::format_rfc3339_utc(noon + 7us), "2024-05-01T12:00:01.000007+00:00");
  // Round trip: the parsed text gives back the exact microsecond instant.
  EXPECT_EQ(parse_rfc3339(agent::text::format_rfc3339_utc(noon + 123456us)), noon + 123456us);
}
