/*
 * Checks the build-log request encoders and the functions that turn each build call's HTTP status
 * and body into a log line. For log messages they also decide whether the build should then be
 * reported as failed.
 */
#include <gtest/gtest.h>

#include "cloud/build_log_codec.hpp"

using namespace agent::cloud;
using agent::log::Level;

TEST(BuildLogRequest, PrefixesTheMessageAndEscapesIt) {
  // The message gets an "[Agent] " prefix, and the flag picks buildLogType, "error" when true and
  // "info" otherwise.
  EXPECT_EQ(encode_build_log_request("b-1", "Done.", false),
            R"({"buildId":"b-1","buildLogType":"info","message":"[Agent] Done."})");
  EXPECT_EQ(encode_build_log_request("b-2", "Pull of \"img\" failed\nsee log", true),
            R"({"buildId":"b-2","buildLogType":"error","message":"[Agent] Pull of \"img\" failed\nsee log"})");
  EXPECT_EQ(encode_build_status_change_request("b-\"3"), R"({"buildId":"b-\"3"})");
}

// mark_failed is set only when the status is 200 and the message was an error. A 500 for an error
// message logs at Error level without marking the build. A failed reply's line has the form
// "status, body: message", with an invalid 0xFF byte replaced by U+FFFD (EF BF BD).
TEST(BuildLogReply, OnlyAnAcceptedFailureLineAsksForTheFailedStatus) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
    bool is_error;
    Level level;
    std::string line;
    bool mark_failed;
  };
  const Case cases[] = {
      {200, "", "Done.", false, Level::Info, "Informed cloud of build log message: Done.", false},
      {200, "{}", "Pull \"x\"\nfailed", true, Level::Info, "Informed cloud of build log message: Pull \"x\"\nfailed",
       true},
      {500, "oops", "Pull failed", true, Level::Error, "Could not inform cloud of build log message; 500, oops: Pull failed",
       false},
      {404, "", "Done.", false, Level::Error, "Could not inform cloud of build log message; 404, : Done.", false},
      {502, "bad \xff byte", "m", false, Level::Error,
       "Could not inform cloud of build log message; 502, bad \xEF\xBF\xBD byte: m", false},
  };
  for (const Case& c : cases) {
    const BuildLogReply reply = interpret_build_log_reply(c.status, c.body, c.message, c.is_error);
    EXPECT_EQ(reply.line, (agent::log::Line{c.level, c.line}));
    EXPECT_EQ(reply.mark_failed, c.mark_failed) << c.status << " " << c.is_error;
  }
}

// Success ignores the body, while a failure line quotes the status and the body and ends with a
// period.
TEST(BuildFailedReply, LogsTheOutcome) {
  EXPECT_EQ(interpret_build_failed_reply(200, "ignored"),
            (agent::log::Line{Level::Info, "Informed cloud of build deployment failure."}));
  EXPECT_EQ(interpret_build_failed_reply(409, "already completed"),
            (agent::log::Line{Level::Error, "Could not inform cloud of build deployment failure; 409, already completed."}));
}

// Any status other than 200, even 201, is logged as a failure.
TEST(BuildCompletedReply, OnlyA200CountsAsInformed) {
  EXPECT_EQ(interpret_build_completed_reply(200, "ignored"),
            (agent::log::Line{Level::Info, "Informed cloud of build deployment completion."}));
  EXPECT_EQ(interpret_build_completed_reply(201, "created"),
            (agent::log::Line{Level::Error, "Could not inform cloud of build deployment completion; 201, created."}));
}
