/*
 * Checks that each ErrorCode maps to a fixed "PLV-E…" code and not to its position, that
 * coded_message joins code and text with " - " while error_text carries no code, and that
 * fatal_error writes exactly one timestamped ERROR line and exits with status 1.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"

using agent::ErrorCode;

TEST(ErrorCode, CodesAreFixedNumbersNotPositions) {
  EXPECT_EQ(agent::error_code(ErrorCode::InvalidCredentials), "PLV-E10000");
  EXPECT_EQ(agent::error_code(ErrorCode::UnhandledAuthenticationError), "PLV-E10002");
  EXPECT_EQ(agent::error_code(ErrorCode::ConfigMalformedOrMissing), "PLV-E10007");
  EXPECT_EQ(agent::error_code(ErrorCode::ConfigMissingAgentSecret), "PLV-E10009");
  EXPECT_EQ(agent::error_code(ErrorCode::InvalidJsonResponse), "PLV-E10016");
}

TEST(ErrorCode, CodedMessageJoinsCodeAndTextAndDisplayIsTextAlone) {
  EXPECT_EQ(agent::coded_message(ErrorCode::ConfigMalformedOrMissing),
            "PLV-E10007 - The configuration YAML file is malformed or missing.");
  EXPECT_EQ(agent::error_text(ErrorCode::ConfigMissingAgentId),
            "The configuration YAML file is missing the agent ID key.");
  // Walks every enumerator from 0 up to InvalidJsonResponse, which assumes the values are
  // contiguous from zero and that InvalidJsonResponse is the last one.
  for (int i = 0; i <= static_cast<int>(ErrorCode::InvalidJsonResponse); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    const auto text = agent::error_text(code);
    EXPECT_EQ(text.find("PLV-E"), std::string_view::npos);
    // Every text ends with a period except RelayNotificationFailed's, which must not end with one.
    EXPECT_EQ(text.back() == '.', code != ErrorCode::RelayNotificationFailed) << text;
  }
}

TEST(FatalError, LogsOneLineAndExitsWithOne) {
  // EXPECT_EXIT runs the call in a child process. The regex allows exactly one line: a
  // whole-second UTC timestamp, the "[Plovane Agent] ERROR:" prefix, then "Error: " before the
  // coded message.
  EXPECT_EXIT(agent::fatal_error(agent::coded_message(ErrorCode::ConfigMalformedOrMissing)),
              ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \[Plovane Agent\] ERROR: Error: PLV-E10007 - The configuration YAML file is malformed or missing\.
$)");
}
