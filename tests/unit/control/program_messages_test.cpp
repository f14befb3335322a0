/*
 * Tests reading a program id from command data and building the program overview. read_program_id
 * takes the programId string of an object, or the single string of a one-element array.
 * program_overviews joins the programs from the cloud with the local container map, and
 * encode_program_overview_response renders the result as JSON.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "control/program_messages.hpp"
#include "control/program_overview.hpp"

using agent::control::read_program_id;

TEST(ProgramMessage, ObjectOrOneElementArray) {
  struct Case {
    const char* data;
    const char* id;  // nullptr: unreadable
  };
  // Extra members are allowed. A missing, non-string or null programId, an array of any other
  // length or holding a non-string, a bare string and null are unreadable.
  const Case cases[] = {
      {R"({"programId":"p-1"})", "p-1"},
      {R"({"programId":"p-1","extra":{"x":1}})", "p-1"},
      {R"(["p-2"])", "p-2"},
      {R"({})", nullptr},
      {R"({"programId":7})", nullptr},
      {R"({"programId":null})", nullptr},
      {R"([])", nullptr},
      {R"(["a","b"])", nullptr},
      {R"([7])", nullptr},
      {R"("p-1")", nullptr},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    const auto id = read_program_id(boost::json::parse(c.data));
    ASSERT_EQ(id.ok(), c.id != nullptr) << c.data;
    if (c.id) {
      EXPECT_EQ(*id, c.id) << c.data;
    }
  }
}

TEST(ProgramOverview, FollowsTheCloudsOrderAndMarksMissingContainers) {
  const std::vector<agent::cloud::DeviceProgram> programs = {
      {"b", "Beta", false}, {"a", "Alpha \"quoted\"", true}, {"c", "Gamma", false}};
  agent::engine::ContainerMap containers;
  containers["a"] = {1700000000, "a", "running"};
  containers["c"] = {std::nullopt, "c", "exited"};
  containers["stray"] = {5, "stray", "running"};  // not assigned: not reported
  // The order is that of programs, not of the map. b has no container, so it is not-deployed with
  // a null createdAt; c has a container without a time; the stray container is dropped.
  const auto body = agent::control::encode_program_overview_response(agent::control::program_overviews(programs, containers));
  EXPECT_EQ(body,
            R"({"programs":[{"id":"b","name":"Beta","state":"not-deployed","createdAt":null},)"
            R"({"id":"a","name":"Alpha \"quoted\"","state":"running","createdAt":1700000000},)"
            R"({"id":"c","name":"Gamma","state":"exited","createdAt":null}]})");
  // An empty list still gives the programs key, with an empty array.
  EXPECT_EQ(agent::control::encode_program_overview_response({}), R"({"programs":[]})");
}
