/*
 * Checks that parse_strict accepts exactly one JSON value with white space around it. It must
 * reject duplicate keys at any depth, trailing data, trailing commas, comments and invalid UTF-8,
 * except inside a named map member, where the later of repeated keys wins. The tests also check
 * the error texts of the field helpers and the compact insertion-order output of to_text.
 */
#include <gtest/gtest.h>

#include "json/strict.hpp"

using agent::json::parse_strict;

TEST(StrictJson, AcceptsOneValueWithSurroundingWhiteSpace) {
  for (const char* text : {"{}", " {\"a\":1} \n", "[1,2]", "\"x\"", "null", "{\"a\":{\"a\":1}}", "[{\"k\":1},{\"k\":2}]"}) {
    EXPECT_TRUE(parse_strict(text)) << text;
  }
}

TEST(StrictJson, RejectsDuplicatesTrailingDataAndLooseSyntax) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // An empty error_part matches any message, since find("") returns 0; those cases only require
  // failure.
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"{\"o\":{\"x\":1,\"x\":1}}", "duplicate field `x`"},
      {"[{\"k\":1,\"k\":1}]", "duplicate field `k`"},
      {"{} {}", "trailing"},
      {"{}x", "trailing"},
      {"", ""},
      {"{\"a\":1,}", ""},
      {"// c\n{}", ""},
      {"{\"a\":\"\xff\"}", ""},
  };
  for (const Case& c : cases) {
    const auto result = parse_strict(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_NE(result.error().message.find(c.error_part), std::string::npos) << result.error().message;
  }
}

TEST(StrictJson, LongKeysSplitAcrossPartsAreStillCompared) {
  // Two 10000-character keys: one identical pair must be caught, and a pair differing only in a
  // final "x" must not be.
  const std::string key(10000, 'k');
  EXPECT_FALSE(parse_strict("{\"" + key + "\":1,\"" + key + "\":2}"));
  EXPECT_TRUE(parse_strict("{\"" + key + "\":1,\"" + key + "x\":2}"));
}

TEST(StrictJson, FieldHelpersNameTheKeyAndTheProblem) {
  const auto value = parse_strict(R"({"s":"t","n":1,"b":true,"z":null,"o":{}})");
  ASSERT_TRUE(value);
  const auto& object = value->get_object();
  EXPECT_EQ(*agent::json::required_string(object, "s"), "t");
  EXPECT_EQ(agent::json::required_string(object, "missing").error().message, "missing field `missing`");
  EXPECT_EQ(agent::json::required_string(object, "n").error().message, "invalid type for `n`: a number, expected a string");
  // optional_string gives an empty value for null or an absent key, and an error for a wrong type.
  EXPECT_FALSE(agent::json::optional_string(object, "z")->has_value());
  EXPECT_FALSE(agent::json::optional_string(object, "absent")->has_value());
  EXPECT_FALSE(agent::json::optional_string(object, "b"));
  EXPECT_EQ(*agent::json::bool_or(object, "absent", false), false);
  EXPECT_EQ(*agent::json::bool_or(object, "b", false), true);
  EXPECT_FALSE(agent::json::bool_or(object, "s", false));
  EXPECT_TRUE(agent::json::optional_object(object, "o")->has_value());
  EXPECT_FALSE(agent::json::optional_object(object, "z")->has_value());
}

TEST(StrictJson, WriterKeepsInsertionOrderCompactly) {
  boost::json::object object;
  object["b"] = 1;
  object["a"] = "x\"y\n";
  EXPECT_EQ(agent::json::to_text(object), R"({"b":1,"a":"x\"y\n"})");
}

TEST(StrictJson, NamedMapMemberTakesTheLaterOfRepeatedKeysOnlyInsideIt) {
  // Repeated keys are allowed only directly inside the object under "m", wherever "m" appears; the
  // later value wins.
  const auto map = agent::json::parse_strict(R"({"m":{"k":1,"k":2},"x":{"m":{"j":1,"j":3}}})", "m");
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(agent::json::to_text(*map), R"({"m":{"k":2},"x":{"m":{"j":3}}})");
  EXPECT_FALSE(agent::json::parse_strict(R"({"m":{"k":{"a":1,"a":2}}})", "m"));  // below the map: strict
  EXPECT_FALSE(agent::json::parse_strict(R"({"m":{},"m":{}})", "m"));             // the member itself: strict
  EXPECT_FALSE(agent::json::parse_strict(R"({"m":[{"k":1,"k":2}]})", "m"));       // only the object value
}
