/*
 * Tests the asset manifest, a JSON object from asset name to entry. encode_manifest writes it
 * pretty-printed with two-space indents in a fixed key order. decode_manifest reads it back and
 * refuses any entry that lacks one of its five keys or holds a wrong type.
 */
#include "portal/asset_store.hpp"

#include <gtest/gtest.h>

namespace agent::portal {
namespace {

const AssetEntry LOGO{"png", "image/png", std::string(64, 'a'), 42, "2026-01-01T00:00:00.500+00:00"};

TEST(Manifest, PrettyFormRoundTrips) {
  const AssetManifest manifest{{"header-logo", LOGO}, {"other", AssetEntry{"jpg", "image/jpeg", "b", 0, "t"}}};
  const std::string text = encode_manifest(manifest);
  EXPECT_TRUE(text.starts_with("{\n  \"header-logo\": {\n    \"ext\": \"png\",\n    \"mime\": \"image/png\",\n")) << text;
  EXPECT_TRUE(text.ends_with("\"uploaded_at\": \"t\"\n  }\n}"));
  const auto decoded = decode_manifest(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->at("header-logo").bytes, 42u);
  EXPECT_EQ(decoded->at("header-logo").uploaded_at, LOGO.uploaded_at);
  // Re-encoding the decoded manifest gives the same text, so key order, spacing and the fractional
  // time all survive a round trip.
  EXPECT_EQ(encode_manifest(*decoded), text);
  // An empty manifest is written as {} with no newlines.
  EXPECT_EQ(encode_manifest({}), "{}");
}

TEST(Manifest, EntriesNeedTheirFiveKeysOnce) {
  // Extra keys in an entry, of any type, are ignored.
  EXPECT_TRUE(decode_manifest(R"({"a":{"ext":"png","mime":"m","sha256":"s","bytes":1,"uploaded_at":"t","x":[]}})"));
  // Refused in turn: a missing sha256, a negative or quoted byte count, a repeated key, an entry
  // that is not an object, a top-level array, and empty text.
  for (const char* text : {
           R"({"a":{"ext":"png","mime":"m","bytes":1,"uploaded_at":"t"}})",
           R"({"a":{"ext":"png","mime":"m","sha256":"s","bytes":-1,"uploaded_at":"t"}})",
           R"({"a":{"ext":"png","mime":"m","sha256":"s","bytes":"1","uploaded_at":"t"}})",
           R"({"a":{"ext":"png","ext":"png","mime":"m","sha256":"s","bytes":1,"uploaded_at":"t"}})",
           R"({"a":1})",
           R"([])",
           "",
       }) {
    EXPECT_FALSE(decode_manifest(text)) << text;
  }
}

}  // namespace
}  // namespace agent::portal
