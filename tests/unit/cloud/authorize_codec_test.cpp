/*
 * Covers the authorize exchange: the exact JSON text of the request, decoding of the reply body
 * into channel and tunnel credentials, and the mapping from HTTP status and body to either decoded
 * credentials or a log line with a level. CHANNELS holds the two required top-level records, and
 * each case wraps it in braces and appends other keys to it.
 */
#include <gtest/gtest.h>

#include "cloud/authorize_codec.hpp"

using namespace agent::cloud;
using agent::log::Level;

namespace {

// The two required records, with no surrounding braces and no trailing comma, so a case can append
// ",\"terminalTunnel\":..." or a second copy of itself.
const std::string CHANNELS =
    R"("commandAndControlChannel":{"channel":"persistent/t/ns/agent-1","token":"c2c-token"},)"
    R"("ulvantoTunnel":{"consumerToken":"consume","producerToken":"produce"})";

}  // namespace

// Keys come out in alphabetical order with no whitespace. The fields are read in the order
// operatingSystem, deviceInfo, kernelConfig, and quotes, newlines, tabs and backslashes are
// escaped.
TEST(AuthorizeRequest, KeysInOrderCompactAndEscaped) {
  const DeviceFacts facts{"linux", "Linux dev 6.1.0 #1 SMP\n", "CONFIG_A=\"y\"\n\tCONFIG_B=\\m"};
  EXPECT_EQ(encode_authorize_request("agent-7", "s\"cret", facts),
            R"({"agentId":"agent-7","agentSecret":"s\"cret","agentVersion":"1.0.26","architecture":"arm64",)"
            R"("capabilities":["quellmoor"],"deviceInfo":"Linux dev 6.1.0 #1 SMP\n",)"
            R"("kernelConfig":"CONFIG_A=\"y\"\n\tCONFIG_B=\\m","operatingSystem":"linux","variant":"base+quellmoor"})");
  // Empty device strings still produce their keys, with "" as the value, and the version,
  // architecture, capabilities and variant are the same as in the first call.
  EXPECT_EQ(encode_authorize_request("a", "b", DeviceFacts{"linux", "", ""}),
            R"({"agentId":"a","agentSecret":"b","agentVersion":"1.0.26","architecture":"arm64",)"
            R"("capabilities":["quellmoor"],"deviceInfo":"","kernelConfig":"","operatingSystem":"linux",)"
            R"("variant":"base+quellmoor"})");
}

TEST(AuthorizeResponseDecoding, ReadsEveryRecordAndIgnoresUnknownKeys) {
  const auto plain = decode_authorize_response("{" + CHANNELS + "}");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->command_and_control_channel.channel, "persistent/t/ns/agent-1");
  EXPECT_EQ(plain->command_and_control_channel.token, "c2c-token");
  EXPECT_EQ(plain->tunnel_credentials.consumer_token, "consume");
  EXPECT_EQ(plain->tunnel_credentials.producer_token, "produce");
  // When terminalTunnel is absent, the optional is left empty.
  EXPECT_FALSE(plain->terminal_tunnel);

  // An explicit null for terminalTunnel is treated the same as a missing key.
  const auto null_terminal = decode_authorize_response("{" + CHANNELS + R"(,"terminalTunnel":null})");
  ASSERT_TRUE(null_terminal) << null_terminal.error().message;
  EXPECT_FALSE(null_terminal->terminal_tunnel);

  // Unknown keys are skipped at every level, including an array holding a nested object, and a
  // null responsesChannel is read as an empty optional.
  const auto full = decode_authorize_response(
      R"({"extra":[1,{"x":null}],"commandAndControlChannel":{"channel":"c","token":"t","ttl":5},)"
      R"("ulvantoTunnel":{"consumerToken":"ct","producerToken":"pt","more":{}},)"
      R"("terminalTunnel":{"requestsChannel":"rq","requestsToken":"rqt","responsesChannel":null,)"
      R"("responsesToken":"rst","consumeWsUrl":"wss://c","produceWsUrl":"wss://p","new":true}})");
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_TRUE(full->terminal_tunnel);
  EXPECT_EQ(full->terminal_tunnel->requests_channel, "rq");
  EXPECT_EQ(full->terminal_tunnel->requests_token, "rqt");
  EXPECT_EQ(full->terminal_tunnel->responses_channel, std::nullopt);
  EXPECT_EQ(full->terminal_tunnel->responses_token, "rst");
  EXPECT_EQ(full->terminal_tunnel->consume_ws_url, "wss://c");
  EXPECT_EQ(full->terminal_tunnel->produce_ws_url, "wss://p");

  // Only the two tokens are required inside terminalTunnel, and each channel or URL left out
  // becomes an empty optional.
  const auto minimal_terminal =
      decode_authorize_response("{" + CHANNELS + R"(,"terminalTunnel":{"requestsToken":"a","responsesToken":"b"}})");
  ASSERT_TRUE(minimal_terminal) << minimal_terminal.error().message;
  EXPECT_EQ(minimal_terminal->terminal_tunnel->requests_channel, std::nullopt);
}

// Each case checks that its text appears somewhat inside the error message, so the final case,
// with an empty body and an empty expected part, only checks that decoding fails.
TEST(AuthorizeResponseDecoding, RejectsMissingWrongOrRepeatedKeysAtAnyLevel) {
  const std::pair<std::string, std::string> cases[] = {
      {"{" + CHANNELS + R"(,"terminalTunnel":{"responsesToken":"b"}})", "missing field `requestsToken`"},
      {"{" + CHANNELS + R"(,"terminalTunnel":{"requestsToken":"a","responsesToken":7}})", "`responsesToken`"},
      {"{" + CHANNELS + R"(,"terminalTunnel":"none"})", "`terminalTunnel`"},
      {R"({"ulvantoTunnel":{"consumerToken":"c","producerToken":"p"}})", "missing field `commandAndControlChannel`"},
      {R"({"commandAndControlChannel":{"channel":"c","token":"t"}})", "missing field `ulvantoTunnel`"},
      {R"({"commandAndControlChannel":{"channel":"c"},"ulvantoTunnel":{"consumerToken":"c","producerToken":"p"}})",
       "missing field `token`"},
      {R"({"commandAndControlChannel":{"channel":"c","token":null},"ulvantoTunnel":{"consumerToken":"c","producerToken":"p"}})",
       "`token`"},
      {R"({"commandAndControlChannel":{"channel":"c","token":"t"},"ulvantoTunnel":{"consumerToken":"c"}})",
       "missing field `producerToken`"},
      {R"({"commandAndControlChannel":{"channel":"c","channel":"d","token":"t"},"ulvantoTunnel":{"consumerToken":"c","producerToken":"p"}})",
       "duplicate field `channel`"},
      {"{" + CHANNELS + "," + CHANNELS + "}", "duplicate field"},
      {"[]", "expected an object"},
      {"", ""},
  };
  for (const auto& [body, error_part] : cases) {
    const auto result = decode_authorize_response(body);
    ASSERT_FALSE(result) << body;
    // An empty needle is found at position 0, so this check always passes when error_part is
    // empty.
    EXPECT_NE(result.error().message.find(error_part), std::string::npos) << result.error().message;
  }
}

// A 200 with a decodable body is the only case that gives a value. A 200 with a bad body gives an
// Error line built from the PLV code and the decode error. A 401 gives a Debug line carrying the
// body's "message" or the decode error. Any other status, such as 500 even with a good body or
// 302, gives a Debug line with the status and the base URL.
TEST(AuthorizeReply, EachStatusGivesItsValueOrLine) {
  const std::string base = "https://api.example.test";
  struct Case {
    unsigned status;
    std::string body;
    bool has_value;
    Level level;
    std::string line;
  };
  const Case cases[] = {
      {200, "{" + CHANNELS + "}", true, Level::Info, ""},
      {200, "{" + CHANNELS + R"(,"terminalTunnel":{"responsesToken":"b"}})", false, Level::Error,
       "PLV-E10002 - Unhandled/unknown authentication error.. Could not decode authenticate response body: "
       "missing field `requestsToken`"},
      {401, R"({"message":"Agent is disabled"})", false, Level::Debug, "Error: Agent is disabled"},
      {401, "", false, Level::Debug, "Error: 401 with an undecodable body: "},
      {401, R"({"msg":"x"})", false, Level::Debug, "Error: 401 with an undecodable body: missing field `message`"},
      {500, "{" + CHANNELS + "}", false, Level::Debug,
       "Error: 500, PLV-E10002 - Unhandled/unknown authentication error.. Dest: https://api.example.test"},
      {302, "", false, Level::Debug,
       "Error: 302, PLV-E10002 - Unhandled/unknown authentication error.. Dest: https://api.example.test"},
  };
  for (const Case& c : cases) {
    const auto outcome = interpret_authorize_reply(c.status, c.body, base);
    EXPECT_EQ(outcome.ok(), c.has_value) << c.status << " " << c.body;
    // A success carries no error to inspect.
    if (c.has_value) continue;
    EXPECT_EQ(outcome.error().level, c.level) << c.status;
    // Only the start of the message is compared, so text after the expected part, such as the rest
    // of a long URL line, is allowed.
    EXPECT_EQ(outcome.error().message.substr(0, c.line.size()), c.line) << c.status;
  }
}
