/*
 * Tests the pure helpers behind DockerManager. They decode the engine's container list JSON, build
 * the name-keyed status map, look a container up by name and turn error replies into agent::Error.
 * They also check the records of a pull stream and build request targets. Each test feeds literal
 * bodies and compares exact results, so the cases pin down which JSON shapes are accepted and how
 * duplicates, nulls and stray slashes are handled.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine_errors.hpp"
#include "engine/docker_records.hpp"
#include "engine/engine_paths.hpp"

using namespace agent::engine;

namespace {

// On a decode failure this records a test failure and returns an empty list, so the remaining
// checks still run.
std::vector<ContainerSummary> decoded(std::string_view body) {
  auto list = decode_container_list(body);
  EXPECT_TRUE(list) << body << ": " << (list ? "" : list.error().message);
  return list ? *list : std::vector<ContainerSummary>{};
}

}  // namespace

TEST(ContainerList, KeysAreFirstNamesWithoutLeadingSlashesAndTheFirstEntryWins) {
  // The key is the first name with every leading slash stripped. "/prog-1" and "//prog-1" both
  // give "prog-1" and entry a wins by coming first, while "///" gives the empty key. Entries e, f
  // and g have no usable name and leave no entry; null fields count as absent.
  const auto containers = decoded(R"([
    {"Id":"a","Names":["/prog-1","/alias"],"State":"running","Created":1700000000},
    {"Id":"b","Names":["//prog-1"],"State":"exited","Created":1},
    {"Id":"c","Names":["///"],"State":"dead"},
    {"Id":"d","Names":["/prog-2"]},
    {"Id":"e","Names":[],"State":"running"},
    {"Id":"f","State":"running"},
    {"Id":"g","Names":null,"State":null,"Created":null},
    {"Id":"h","Names":["/prog-3"],"State":"","Created":-5,"Labels":{"x":"y"}}
  ])");
  const ContainerMap statuses = program_statuses(containers);

  struct Expected {
    std::string key;
    // Absent or null Created becomes nullopt, and absent State becomes the empty string, as for
    // prog-2.
    std::optional<std::int64_t> created;
    std::string state;
  };
  const Expected expected[] = {
      {"prog-1", 1700000000, "running"},
      {"", std::nullopt, "dead"},
      {"prog-2", std::nullopt, ""},
      {"prog-3", -5, ""},
  };
  // Eight list entries give exactly these four keys.
  EXPECT_EQ(statuses.size(), std::size(expected));
  for (const Expected& e : expected) {
    const auto it = statuses.find(e.key);
    ASSERT_NE(it, statuses.end()) << e.key;
    EXPECT_EQ(it->second.name, e.key);
    EXPECT_EQ(it->second.created, e.created) << e.key;
    EXPECT_EQ(it->second.state, e.state) << e.key;
  }
}

TEST(ContainerList, EmptyListGivesEmptyMapAndNoMatch) {
  const auto containers = decoded("[]");
  EXPECT_TRUE(program_statuses(containers).empty());
  EXPECT_FALSE(find_by_name(containers, "prog-1"));
}

TEST(ContainerList, MalformedListsAreJsonErrors) {
  // Rejected inputs include a wrong top-level type, wrong field types, a fractional or
  // out-of-range Created (the largest unsigned 64-bit value does not fit int64), a duplicate key
  // and trailing text after the array.
  for (std::string_view body : {"", "{}", "[1]", R"([{"Names":"/a"}])", R"([{"Names":[1]}])",
                                R"([{"State":3}])", R"([{"Created":"1"}])", R"([{"Created":1.5}])",
                                R"([{"Created":18446744073709551615}])", R"([{"State":"a","State":"b"}])", "[] x"}) {
    auto list = decode_container_list(body);
    ASSERT_FALSE(list) << body;
    EXPECT_TRUE(list.error().message.starts_with("JSON error: ")) << body;
  }
}

TEST(ContainerLookup, MatchesAnyNameExactlyAfterOneSlash) {
  const auto containers = decoded(R"([
    {"Names":["/ab"],"State":"running"},
    {"Names":["/x/a"],"State":"running"},
    {"Names":["//a"],"State":"running"},
    {"Names":["/A"],"State":"running"},
    {"State":"created"},
    {"Names":["/other","/a"],"State":"exited"},
    {"Names":["/a"],"State":"dead"}
  ])");
  struct Case {
    std::string_view name;
    std::optional<std::string> state;  // of the entry found; none: no match
  };
  // Each name loses exactly one leading slash and must then equal the request exactly, case
  // included; the first matching entry wins. So "a" skips "/ab", "/x/a", "//a" and "/A" and
  // matches the exited entry's second name before the dead one, while "/a" matches "//a".
  const Case cases[] = {
      {"a", "exited"}, {"ab", "running"}, {"x/a", "running"}, {"/a", "running"},
      {"A", "running"}, {"b", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_by_name(containers, c.name);
    ASSERT_EQ(found.has_value(), c.state.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->state, c.state) << c.name;
    }
  }
}

TEST(EngineReply, MessageComesFromTheJsonBodyWhenPresent) {
  struct Case {
    unsigned status;
    std::string_view body;
    std::string message;
  };
  // The detail is the JSON "message" string when there is one; otherwise it is the whole body,
  // including when message is not a string. An empty body gives an empty detail. An invalid UTF-8
  // byte is replaced by the Unicode replacement character, encoded as \xEF\xBF\xBD.
  const Case cases[] = {
      {400, R"({"message":"client version 1.53 is too new. Maximum supported API version is 1.43"})",
       "client version 1.53 is too new. Maximum supported API version is 1.43"},
      {404, R"({"message":"No such container: prog-1"})", "No such container: prog-1"},
      {500, "plain failure", "plain failure"},
      {500, R"({"message":3})", R"({"message":3})"},
      {502, "", ""},
      {409, "bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    const agent::Error error = engine_reply_error(c.status, c.body);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.detail, c.message);
    EXPECT_EQ(error.message, fmt::format("Engine responded with status code {}: {}", c.status, c.message));
  }
}

TEST(LifecycleOutcome, DebugNamesAreTheVariantNames) {
  // Both {} and {:?} print the variant name.
  EXPECT_EQ(fmt::format("{:?}", ContainerLifecycleOutcome::Started), "Started");
  EXPECT_EQ(fmt::format("{}", ContainerLifecycleOutcome::Stopped), "Stopped");
  EXPECT_EQ(fmt::format("{:?}", ContainerLifecycleOutcome::AlreadyRunning), "AlreadyRunning");
  EXPECT_EQ(fmt::format("{:?}", ContainerLifecycleOutcome::AlreadyStopped), "AlreadyStopped");
  EXPECT_EQ(fmt::format("{:?}", ContainerLifecycleOutcome::NotFound), "NotFound");
}

TEST(PullStream, FirstErrorRecordEndsThePull) {
  struct Case {
    std::string_view body;
    std::optional<std::string> stream_error;  // none: success
  };
  // Records may be separated by CRLF, a newline, a space or nothing. errorDetail.message is
  // preferred over error, and the first error record ends the check, so later ones are ignored.
  // Arrays, strings and numbers are skipped, and a non-string errorDetail.message with no error
  // field is not a failure.
  const Case cases[] = {
      {"", std::nullopt},
      {"{\"status\":\"Pulling\"}\r\n{\"status\":\"Done\"}\r\n", std::nullopt},
      {R"({"status":"a"}{"status":"b"} {"errorDetail":{"message":"denied"},"error":"other"})", "denied"},
      {"{\"status\":\"a\"}\n{\"error\":\"only error\"}\n{\"errorDetail\":{\"message\":\"later\"}}", "only error"},
      {R"({"errorDetail":{"code":1},"error":"fallback"})", "fallback"},
      {R"({"errorDetail":{"message":5}})", std::nullopt},
      {R"([1,2] "text" 3)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = check_pull_stream(c.body);
    if (!c.stream_error) {
      EXPECT_TRUE(result) << c.body << ": " << (result ? "" : result.error().message);
      continue;
    }
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message, "Pull stream error: " + *c.stream_error);
  }
}

TEST(PullStream, MalformedRecordIsAJsonError) {
  // A truncated record, a line that is not JSON and a duplicate key each give a JSON error.
  for (std::string_view body : {R"({"status":"a"} {"status":)", "{\"status\":\"a\"}\nnot json\n", R"({"a":1,"a":2})"}) {
    auto result = check_pull_stream(body);
    ASSERT_FALSE(result) << body;
    EXPECT_TRUE(result.error().message.starts_with("JSON error: ")) << body;
  }
}

TEST(EngineTargets, ExactPathsWithVersionAndEncodedNames) {
  EXPECT_EQ(container_list_target(), "/v1.53/containers/json?all=true&size=false");
  EXPECT_EQ(container_action_target("prog-1", "start"), "/v1.53/containers/prog-1/start");
  // Names are percent-encoded into a single path segment: '/' becomes %2F and ' ' becomes %20,
  // while '.', '-', '_' and '~' stay as they are.
  EXPECT_EQ(container_action_target("a/../b c", "stop"), "/v1.53/containers/a%2F..%2Fb%20c/stop");
  EXPECT_EQ(container_remove_target("p_1.x~"), "/v1.53/containers/p_1.x~?v=false&force=true&link=false");
  // '?', '#' and '&' are encoded so the name cannot start the query or a fragment.
  EXPECT_EQ(container_remove_target("x?y#z&"), "/v1.53/containers/x%3Fy%23z%26?v=false&force=true&link=false");
  EXPECT_EQ(image_create_target("registry.example/team/app:1"),
            "/v1.53/images/create?fromImage=registry.example%2Fteam%2Fapp%3A1&platform=");
}

