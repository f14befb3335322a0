/*
 * Tests the helpers for the WireGuard config command: decoding the cloud's reply without echoing
 * it in errors, the daily pause in refreshing the config, and removing WireGuard keys from tool
 * output.
 */
#include <gtest/gtest.h>

#include "control/wireguard_config.hpp"

using namespace agent::control;

TEST(WireguardConfigResponse, ReadsTheFileTextAndIgnoresOtherMembers) {
  // The base64 text is kept as received, not decoded, and other members are ignored.
  const auto response = decode_wireguard_config_response(R"({"relays":[1],"wireguardConfigFile":"W0ludGVyZmFjZV0K"})");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->wireguard_config_file, "W0ludGVyZmFjZV0K");
}

TEST(WireguardConfigResponse, RejectsWhatIsNotTheReplyWithoutQuotingIt) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `wireguardConfigFile`"},
      {R"({"wireguardConfigFile":null})", "invalid type for `wireguardConfigFile`: null"},
      {R"({"wireguardConfigFile":42})", "invalid type for `wireguardConfigFile`"},
      {R"({"wireguardConfigFile":"c2VjcmV0","wireguardConfigFile":"c2VjcmV0"})", "duplicate field"},
      {R"(["c2VjcmV0"])", "expected an object"},
      {R"({"wireguardConfigFile":"c2VjcmV0"} c2VjcmV0)", "trailing characters"},
      {"", "offset 0"},
  };
  // Each error must name its cause and must never contain the value from the body.
  for (const auto& [body, reason] : cases) {
    SCOPED_TRACE(body);
    const auto response = decode_wireguard_config_response(body);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message.find(reason), std::string::npos) << response.error().message;
    EXPECT_EQ(response.error().message.find("c2VjcmV0"), std::string::npos) << response.error().message;
  }
}

TEST(WireguardRefreshPause, CoversFiveOClockUpToTwoMinutesFiftyNine) {
  // The pause covers 05:00 through 05:02. tm_sec is 59, so each case is the last second of its
  // minute: 05:02:59 is still paused, while 05:03:59 and 04:59:59 are not.
  const struct {
    int hour, minute;
    bool paused;
  } cases[] = {{5, 0, true}, {5, 1, true}, {5, 2, true}, {5, 3, false}, {4, 59, false},
               {17, 1, false}, {0, 0, false}, {6, 0, false}};
  for (const auto& c : cases) {
    std::tm local{};
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = 59;
    EXPECT_EQ(in_daily_refresh_pause(local), c.paused) << c.hour << ":" << c.minute;
  }
}

TEST(WireguardKeyRedaction, KeysGoWhereverTheyStandAndTheRestStays) {
  // A key is 44 characters: 43 base64 characters and one `=`.
  const std::string key = "eMG3wH1k7Sdk8tKbcoRBuAeM9bOhC7Y4JgRt3Xq0V2s=";
  const std::string mark(REDACTED_KEY);
  // Keys are replaced even when base64 characters run on before or after them, and two keys back
  // to back become two marks. Padded base64 of another length, the first 43 characters alone, and
  // the key without its first character all stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"wg-quick: `plovane0' is not a WireGuard interface\n", "wg-quick: `plovane0' is not a WireGuard interface\n"},
      {key, mark},
      // wg's words for a key with a stray character behind it.
      {"Key is not the correct length or format: `" + key + "x'\nConfiguration parsing error\n",
       "Key is not the correct length or format: `" + mark + "x'\nConfiguration parsing error\n"},
      // A stray digit before it, and a token that runs on on both sides.
      {"PrivateKey = Q" + key, "PrivateKey = Q" + mark},
      {"a+/" + key + key + "b==", "a+/" + mark + mark + "b=="},
      // Shorter base64 with padding, and a key's length without its "=", are not keys.
      {"dGVzdA== and " + key.substr(0, 43) + ".", "dGVzdA== and " + key.substr(0, 43) + "."},
      {key.substr(1), key.substr(1)},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_wireguard_keys(text), expected);
  }
}
