/*
 * Checks decoding of the device programs reply into an ordered list of id, name and hard-realtime
 * flag, and the mapping of each status to either that list or an Error-level line. It also checks
 * the fixed "unhandled" line, which certain statuses return with nothing appended.
 */
#include <gtest/gtest.h>

#include "cloud/device_programs.hpp"

using namespace agent::cloud;
using agent::log::Level;

// Order is kept, an empty array is valid, unknown keys at any level are skipped, and a
// hardRealtime that is missing or null reads as false.
TEST(DeviceProgramsDecoding, ReadsProgramsInOrderWithTheFlagDefaultingToFalse) {
  struct Case {
    std::string body;
    std::vector<DeviceProgram> programs;
  };
  const Case cases[] = {
      {R"({"programs": []})", {}},
      {R"({"programs":[{"id":"p1","name":"One"},{"id":"p2","name":"Two","hardRealtime":true},)"
       R"({"id":"p3","name":"Three","hardRealtime":false,"extra":{"a":1}}],"page":1})",
       {{"p1", "One", false}, {"p2", "Two", true}, {"p3", "Three", false}}},
      {R"({"programs":[{"id":"p4","name":"Four","hardRealtime":null}]})", {{"p4", "Four", false}}},
  };
  for (const Case& c : cases) {
    const auto programs = decode_device_programs_response(c.body);
    ASSERT_TRUE(programs) << programs.error().message;
    EXPECT_EQ(*programs, c.programs) << c.body;
  }
}

// Decoding is all-or-nothing: a bad second element fails the reply even when the first is fine,
// and a null or missing programs key also fails.
TEST(DeviceProgramsDecoding, OneBadElementFailsTheWholeReply) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"programs":[{"id":"p1","name":"One"},{"id":"p2"}]})", "missing field `name`"},
      {R"({"programs":[{"id":1,"name":"One"}]})", "`id`"},
      {R"({"programs":[{"id":"p1","name":"One","hardRealtime":"yes"}]})", "`hardRealtime`"},
      {R"({"programs":[{"id":"p1","id":"p2","name":"One"}]})", "duplicate field `id`"},
      {R"({"programs":["p1"]})", "expected an object"},
      {R"({"programs":null})", "`programs`"},
      {R"({})", "missing field `programs`"},
  };
  for (const auto& [body, error_part] : cases) {
    const auto programs = decode_device_programs_response(body);
    ASSERT_FALSE(programs) << body;
    EXPECT_NE(programs.error().message.find(error_part), std::string::npos) << programs.error().message;
  }
}

// Unlike authorize, even a 401 is logged at Error level here. A 403 with a message, or a 500,
// gives exactly the unhandled line, with no status or body added.
TEST(DeviceProgramsReply, EveryFailureIsAnErrorLine) {
  const std::string unhandled = "Error: PLV-E10002 - Unhandled/unknown authentication error.";
  struct Case {
    unsigned status;
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {200, R"({"programs":[{"id":"p1"}]})",
       "PLV-E10002 - Unhandled/unknown authentication error.. Could not decode programs response body: missing field "
       "`name`"},
      {401, R"({"message":"Unknown agent"})", "Error: Unknown agent"},
      {401, "<html>", "Error: 401 with an undecodable body: "},
      {403, R"({"message":"Forbidden"})", unhandled},
      {500, "", unhandled},
  };
  for (const Case& c : cases) {
    const auto outcome = interpret_device_programs_reply(c.status, c.body);
    ASSERT_FALSE(outcome) << c.status;
    EXPECT_EQ(outcome.error().level, Level::Error);
    EXPECT_EQ(outcome.error().message.substr(0, c.line.size()), c.line) << outcome.error().message;
    // The unhandled cases must match in full, not only by prefix.
    if (c.line == unhandled) {
      EXPECT_EQ(outcome.error().message, unhandled);
    }
  }
  EXPECT_EQ(device_programs_unhandled().message, unhandled);

  // A 200 with a valid list yields the programs, with an omitted flag decoded as false.
  const auto ok = interpret_device_programs_reply(200, R"({"programs":[{"id":"p1","name":"One"}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<DeviceProgram>{{"p1", "One", false}}));
}
