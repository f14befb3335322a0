/*
 * Checks that create_payload turns a log text and an RFC 3339 time into a compact outer JSON
 * object with a single "payload" key, whose value is the base64 of an inner record holding the
 * body and the time in nanoseconds since the Unix epoch. The helper unwraps the frame so each case
 * can compare the inner JSON as exact text.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "channels/log_record.hpp"
#include "text/base64.hpp"

using agent::channels::create_payload;

namespace {

// The inner record of a frame text, as its JSON text.
std::string inner_record(const std::string& frame) {
  // Parses the outer frame, requires exactly one key, and base64-decodes "payload", so any extra
  // outer key fails the calling test.
  const auto outer = boost::json::parse(frame).as_object();
  EXPECT_EQ(outer.size(), 1u);
  return *agent::text::base64_decode(outer.at("payload").as_string());
}

}  // namespace

TEST(LogRecord, FramesCarryTheTextAndTheNanoseconds) {
  struct Case {
    const char* text;
    const char* time;
    const char* inner;
  };
  // Offsets are applied before conversion: 12:00:01.5+02:00 is 10:00:01.5 UTC, and adding 1.5 s to
  // 1714557600 gives 1714557601500000000. Times before 1970 go negative (23:59:59.5 on the prior
  // day is -500000000), and the years 2300 and 1600 give a null createdAt instead of failing.
  const Case cases[] = {
      {"hello", "1970-01-01T00:00:01Z", R"({"body":"hello","createdAt":1000000000})"},
      {"hello\n", "2024-05-01T10:00:00.123456789Z", R"({"body":"hello\n","createdAt":1714557600123456789})"},
      {"x", "2024-05-01T12:00:01.5+02:00", R"({"body":"x","createdAt":1714557601500000000})"},
      {"x", "2300-01-01T00:00:00Z", R"({"body":"x","createdAt":null})"},
      {"x", "1600-01-01T00:00:00Z", R"({"body":"x","createdAt":null})"},
      {"x", "1969-12-31T23:59:59.5Z", R"({"body":"x","createdAt":-500000000})"},
      {"say \"hi\"\n", "1970-01-01T00:00:00Z", R"({"body":"say \"hi\"\n","createdAt":0})"},
      {"grüße / ok", "1970-01-01T00:00:00Z", "{\"body\":\"grüße / ok\",\"createdAt\":0}"},
  };
  for (const Case& c : cases) {
    const auto frame = create_payload(c.text, c.time);
    ASSERT_TRUE(frame) << c.time;
    // The body sits inside base64, so even bodies with spaces leave none in the frame, and any
    // space here would come from the outer JSON layout.
    EXPECT_EQ(frame->find(' '), std::string::npos);
    EXPECT_EQ(inner_record(*frame), c.inner) << c.time;
  }
  // Pins the whole frame, base64 text included, for the first case.
  EXPECT_EQ(*create_payload("hello", "1970-01-01T00:00:01Z"),
            R"({"payload":"eyJib2R5IjoiaGVsbG8iLCJjcmVhdGVkQXQiOjEwMDAwMDAwMDB9"})");
}

// An empty string, a word, a time without an offset and a bare epoch number all yield no frame.
TEST(LogRecord, ATimeThatIsNotRfc3339MakesNoRecord) {
  for (const char* bad : {"", "yesterday", "2024-05-01T10:00:00", "1714557600"}) {
    EXPECT_FALSE(create_payload("x", bad)) << bad;
  }
}
