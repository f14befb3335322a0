/*
 * Tests the app tile helpers. parse_app_labels turns a map of plv.app labels into an AppInfo and
 * fails without appUrl and isVisible. apps_json writes the device name and the tiles as compact
 * JSON. entity_tag and if_none_match_matches provide the quoted tag that a conditional GET
 * compares against.
 */
#include "portal/app_tiles.hpp"

#include <gtest/gtest.h>

namespace agent::portal {
namespace {

TEST(ParseAppLabels, RequiredLabelsAndFallbacks) {
  using Labels = std::map<std::string, std::string>;
  const auto full = parse_app_labels(Labels{{"plv.app.appUrl", "http://a"},
                                            {"plv.app.isVisible", "true"},
                                            {"plv.app.appName", "A"},
                                            {"plv.app.appIcon", "icon"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->app_url, "http://a");
  EXPECT_TRUE(full->is_visible);
  EXPECT_EQ(full->name, "A");
  EXPECT_EQ(full->app_icon, "icon");

  // Only the exact text "true" makes a tile visible, so "True" gives false. A missing name falls
  // back to "Unnamed" and a missing icon to "none".
  const auto minimal = parse_app_labels(Labels{{"plv.app.appUrl", "none"}, {"plv.app.isVisible", "True"}});
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->is_visible);
  EXPECT_EQ(minimal->name, "Unnamed");
  EXPECT_EQ(minimal->app_icon, "none");

  // appName and appIcon are optional, but a map missing isVisible or appUrl gives no tile.
  EXPECT_FALSE(parse_app_labels(Labels{{"plv.app.appUrl", "x"}, {"plv.app.appName", "A"}}));
  EXPECT_FALSE(parse_app_labels(Labels{{"plv.app.isVisible", "true"}}));
  EXPECT_FALSE(parse_app_labels(Labels{}));
}

TEST(AppsJson, CompactWithKeysInOrderAndStandardEscapes) {
  // The first name holds UTF-8 bytes for é, a quote and a newline. The expected text keeps the é
  // bytes unchanged and escapes only the quote and the newline.
  const std::vector<AppInfo> apps{{"none", "http://a", true, "Caf\xc3\xa9 \"1\"\n"}, {"i", "/b", false, "B"}};
  EXPECT_EQ(apps_json("Dev", apps),
            R"({"apps":{"deviceName":"Dev","list":[{"appIcon":"none","appUrl":"http://a","isVisible":true,)"
            "\"name\":\"Caf\xc3\xa9 \\\"1\\\"\\n\"},"
            R"({"appIcon":"i","appUrl":"/b","isVisible":false,"name":"B"}]}})");
  EXPECT_EQ(apps_json("", {}), R"({"apps":{"deviceName":"","list":[]}})");
}

TEST(EntityTag, QuotedLowerCaseSha256) {
  EXPECT_EQ(entity_tag(""), "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  // A tag is 64 lowercase hex digits of the SHA-256 inside two quotes, giving 66 characters.
  EXPECT_EQ(entity_tag("x").size(), 66u);
}

TEST(IfNoneMatch, TheRulesOfTheList) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::string value;
    bool matches;
  };
  // Rules shown by the cases: the case-sensitive W/ prefix is accepted, even repeated; members are
  // split on commas with tabs trimmed; * matches any tag. Trailing text, a control byte or a
  // non-ASCII byte after the tag makes the value fail, and so does an empty value or a lone comma.
  for (const auto& [value, matches] : std::vector<Case>{
           {"\"abc\"", true},
           {"W/\"abc\"", true},
           {"W/W/\"abc\"", true},
           {"\"x\", \"abc\"", true},
           {"\t\"abc\"\t", true},
           {"\"x\",*", true},
           {"*", true},
           {"abc", false},
           {"\"abc\" x", false},
           {"w/\"abc\"", false},
           {"", false},
           {",", false},
           {"\"abc\"\x01", false},
           {"\"abc\"\xc3\xa9", false},
       }) {
    EXPECT_EQ(if_none_match_matches(value, tag), matches) << value;
  }
}

}  // namespace
}  // namespace agent::portal
