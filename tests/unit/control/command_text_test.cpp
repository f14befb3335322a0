/*
 * Tests how command text is classified before dispatch. command_type_from maps an exact type
 * string to a CommandType. command_to_dispatch returns an error naming what to log for a malformed
 * or unsupported message, and an empty result for a message without a string type. Otherwise it
 * gives the type and its data, which is itself a result because the data is read strictly and can
 * fail on its own.
 */
#include <gtest/gtest.h>

#include "control/command_text.hpp"
#include "json/strict.hpp"

using namespace agent::control;
using agent::log::Level;

TEST(CommandType, MatchesTheWholeTypeExactly) {
  // Matching is exact and case-sensitive, with no trimming; only the let- spelling of the
  // wireguard type is known.
  const std::pair<const char*, std::optional<CommandType>> cases[] = {
      {"deploy:advise", CommandType::DeployAdvise},
      {"request:self-update", CommandType::SelfUpdate},
      {"request:stop-program", CommandType::StopProgram},
      {"request:start-program", CommandType::StartProgram},
      {"request:remove-program", CommandType::RemoveProgram},
      {"request:program-overview", CommandType::ProgramOverview},
      {"wireguard:let-latest-config", CommandType::LatestWireguardConfig},
      {"wireguard:get-latest-config", std::nullopt},
      {"Deploy:advise", std::nullopt},
      {"REQUEST:SELF-UPDATE", std::nullopt},
      {"deploy:advise ", std::nullopt},
      {"deploy", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(command_type_from(type), expected) << type;
}

TEST(CommandToDispatch, GivesTheCommandOrTheErrorToLog) {
  const std::string malformed = "A malformed message arrived.";
  const std::string unsupported = "A message with an unsupported type arrived.";
  const std::string repeated = "!duplicate field `programId`";  // the argument is unreadable
  struct Case {
    std::string text;
    std::optional<CommandType> type;
    std::string data;  // compact JSON of the data handed on, or "!" and its error
    std::optional<std::string> error;
  };
  // Missing data becomes null, and extra members are ignored. A non-string, null or absent type,
  // or a non-object, gives neither a command nor an error. An unknown or miscased string type is
  // unsupported, and unparsable text or trailing characters are malformed.
  const Case cases[] = {
      {R"({"type":"deploy:advise","data":{"programId":"p1"}})", CommandType::DeployAdvise, R"({"programId":"p1"})",
       std::nullopt},
      {R"({"type":"deploy:advise"})", CommandType::DeployAdvise, "null", std::nullopt},
      {R"({"data":[1],"type":"request:self-update","other":1})", CommandType::SelfUpdate, "[1]", std::nullopt},
      {R"( {"type":"request:stop-program","data":"p2"} )", CommandType::StopProgram, R"("p2")", std::nullopt},
      {"not json", std::nullopt, "", malformed},
      {R"({"type":"deploy:advise")", std::nullopt, "", malformed},
      // A command is read as plain JSON: of a repeated key the last one counts, except in its
      // argument, which is read strictly.
      {R"({"type":"a","type":"request:self-update"})", CommandType::SelfUpdate, "null", std::nullopt},
      {R"({"data":1,"data":{"programId":"b"},"type":"request:stop-program"})", CommandType::StopProgram,
       R"({"programId":"b"})", std::nullopt},
      {R"({"type":"request:stop-program","data":{"programId":"a","programId":"b"}})", CommandType::StopProgram,
       repeated, std::nullopt},
      {R"({"type":"request:start-program","data":[{"x":1,"y":{"programId":"a","programId":"a"}}]})",
       CommandType::StartProgram, repeated, std::nullopt},
      {R"({"type":"request:self-update"} x)", std::nullopt, "", malformed},
      {R"({"type":"Request:stop-program"})", std::nullopt, "", unsupported},
      {R"({"type":"request:unknown","data":{}})", std::nullopt, "", unsupported},
      {R"({"type":7})", std::nullopt, "", std::nullopt},
      {R"({"type":null})", std::nullopt, "", std::nullopt},
      {R"({"data":{}})", std::nullopt, "", std::nullopt},
      {R"(["deploy:advise"])", std::nullopt, "", std::nullopt},
      {R"("deploy:advise")", std::nullopt, "", std::nullopt},
  };
  // The checks go from the error, to whether a command exists, to its type and data; each step
  // skips the rest once it settles the case.
  for (const Case& c : cases) {
    const auto decision = command_to_dispatch(c.text);
    ASSERT_EQ(decision.ok(), !c.error) << c.text;
    if (c.error) {
      EXPECT_EQ(decision.error().message, *c.error) << c.text;
      continue;
    }
    ASSERT_EQ(decision->has_value(), c.type.has_value()) << c.text;
    if (!c.type) continue;
    EXPECT_EQ((*decision)->type, *c.type) << c.text;
    const auto& data = (*decision)->data;
    // Data is compared as compact JSON, or as `!` and its error when the strict read failed, even
    // when the duplicate lies deep inside an array.
    EXPECT_EQ(data ? agent::json::to_text(*data) : "!" + data.error().message, c.data) << c.text;
  }
}
