/*
 * Tests the pieces that read and answer frames on the command link. decode_message_envelope
 * accepts a frame as an object with payload and messageId, or as a two-element array.
 * decode_payload turns the payload from padded base64 into UTF-8 text, and read_command_frame
 * chains the two and reports any failure as an Info-level line. The remaining tests cover the
 * acknowledgement text, which commands are acknowledged, the random subscription suffix and the
 * consumer URL built from it.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "control/command_link_codec.hpp"
#include "text/base64.hpp"

using namespace agent::control;
using agent::log::Level;

TEST(MessageEnvelope, AcceptsTheObjectAndTheArrayForm) {
  // Extra members, any key order, surrounding whitespace and empty strings are all accepted.
  const std::pair<const char*, std::pair<const char*, const char*>> cases[] = {
      {R"({"payload":"eyJ9","messageId":"CAEQAQ=="})", {"eyJ9", "CAEQAQ=="}},
      {R"({"messageId":"m","publishTime":"2024-01-01","payload":"p","properties":{"k":"v"}})", {"p", "m"}},
      {R"(["p","m"])", {"p", "m"}},
      {" \n{\"payload\":\"\",\"messageId\":\"\"}\t", {"", ""}},
  };
  for (const auto& [frame, expected] : cases) {
    const auto envelope = decode_message_envelope(frame);
    ASSERT_TRUE(envelope) << frame << ": " << envelope.error().message;
    EXPECT_EQ(envelope->payload, expected.first);
    EXPECT_EQ(envelope->message_id, expected.second);
  }
}

TEST(MessageEnvelope, RejectsMissingWrongRepeatedOrTrailingParts) {
  // Rejected: a missing key, a non-string or null value, a repeated key, anything after the value,
  // an array of the wrong length or holding a non-string, a bare string, and empty input.
  for (const char* frame : {
           R"({"payload":"p"})",
           R"({"messageId":"m"})",
           R"({"payload":1,"messageId":"m"})",
           R"({"payload":"p","messageId":null})",
           R"({"payload":"p","payload":"q","messageId":"m"})",
           R"({"payload":"p","messageId":"m"} x)",
           R"({"payload":"p","messageId":"m"}{})",
           R"(["p"])",
           R"(["p","m","x"])",
           R"(["p",1])",
           R"("p")",
           "",
       }) {
    EXPECT_FALSE(decode_message_envelope(frame)) << frame;
  }
}

TEST(MessageEnvelope, PayloadMustBePaddedBase64OfUtf8) {
  struct Case {
    std::string payload;
    bool ok;
    std::string text_or_error;
  };
  // Errors are matched by prefix. Fifteen characters are not a whole number of base64 quads, a
  // newline is not a symbol, and `-` (symbol 45 at offset 4) is outside the padded alphabet. In
  // QR== the last character has low bits set that the padding marks as unused. The byte 0xff after
  // `ok` fails the UTF-8 check at index 2.
  const Case cases[] = {
      {agent::text::base64_encode(R"({"type":"request:self-update"})"), true, R"({"type":"request:self-update"})"},
      {agent::text::base64_encode("\xc3\xa9t\xc3\xa9"), true, "\xc3\xa9t\xc3\xa9"},
      {"eyJ0eXBlIjoiYSJ9", true, R"({"type":"a"})"},
      {"eyJ0eXBlIjoiYSJ", false, "Message envelope base64 decode error: "},
      {"eyJ0eXBlIjoiYSJ9\n", false, "Message envelope base64 decode error: "},
      {"eyJ0-XBlIjoiYSJ9", false, "Message envelope base64 decode error: Invalid symbol 45, offset 4."},
      {"QR==", false, "Message envelope base64 decode error: "},
      {agent::text::base64_encode("ok\xff"), false,
       "Could not convert decoded bytes to utf8: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const Case& c : cases) {
    const auto text = MessageEnvelope{c.payload, "m"}.decode_payload();
    ASSERT_EQ(bool(text), c.ok) << c.payload;
    const std::string& got = text ? *text : text.error().message;
    EXPECT_EQ(got.substr(0, c.text_or_error.size()), c.text_or_error) << got;
  }
}

TEST(CommandFrame, UndecodableFramesGiveTheirInfoLine) {
  const std::string good = R"({"payload":")" + agent::text::base64_encode(R"({"type":"x"})") + R"(","messageId":"id-1"})";
  // A good frame yields the decoded command text and the message id from the envelope.
  const auto decoded = read_command_frame(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->command_text, R"({"type":"x"})");
  EXPECT_EQ(decoded->message_id, "id-1");

  // A missing messageId fails as undecodable JSON, without the `Error: ` prefix, while base64 and
  // UTF-8 failures put `Error: ` before the decoder's message.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"payload":"eyJ9"})", "Unable to decode JSON"},
      {R"({"payload":"eyJ","messageId":"m"})", "Error: Message envelope base64 decode error: "},
      {R"({"payload":"/w==","messageId":"m"})",
       "Error: Could not convert decoded bytes to utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [frame, line] : failures) {
    const auto outcome = read_command_frame(frame);
    ASSERT_FALSE(outcome) << frame;
    EXPECT_EQ(outcome.error().level, Level::Info);
    EXPECT_EQ(outcome.error().message.substr(0, line.size()), line);
  }
}

TEST(Acknowledgement, CompactWithAckFirst) {
  // ack comes before messageId, and quotes and backslashes in the id are escaped.
  EXPECT_EQ(encode_acknowledgement("CAEQAQ=="), R"({"ack":true,"messageId":"CAEQAQ=="})");
  EXPECT_EQ(encode_acknowledgement("a\"b\\c"), R"({"ack":true,"messageId":"a\"b\\c"})");
}

TEST(Acknowledgement, EveryStringTypeButRemoveProgram) {
  // Any JSON object whose type is a string is acknowledged, even an unknown or differently cased
  // type. Only the exact type request:remove-program, a non-string or absent type, a non-object
  // and non-JSON are not.
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"deploy:advise"})", true},
      {R"({"type":"request:unknown-thing"})", true},
      {R"({"type":"wireguard:let-latest-config","data":null})", true},
      {R"({"type":"Request:remove-program"})", true},
      {R"({"type":"request:remove-program","data":"p1"})", false},
      {R"({"type":5})", false},
      {R"({"data":{}})", false},
      {R"(["request:self-update"])", false},
      {"not json", false},
  };
  for (const auto& [text, acknowledged] : cases) EXPECT_EQ(should_acknowledge(text), acknowledged) << text;
}

TEST(SubscriptionSuffix, TenUniformAlphanumericsFreshEveryTime) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::map<char, int> seen;
  std::set<std::string> suffixes;
  constexpr int draws = 20000;
  for (int i = 0; i < draws; ++i) {
    // Each suffix is ten characters long and uses only the 62 letters and digits.
    const std::string suffix = random_subscription_suffix();
    ASSERT_EQ(suffix.size(), 10u);
    for (char c : suffix) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << suffix;
      ++seen[c];
    }
    suffixes.insert(suffix);
  }
  // All 20000 draws differ.
  EXPECT_EQ(suffixes.size(), std::size_t(draws));
  // 200000 characters: about 3226 of each; a character that is never or rarely drawn (a
  // short or skewed alphabet) falls far outside this band.
  ASSERT_EQ(seen.size(), alphabet.size());
  for (const auto& [c, count] : seen) {
    EXPECT_GT(count, 2700) << c;
    EXPECT_LT(count, 3750) << c;
  }
}

// Threads drawing from identically seeded generators would produce the same twenty characters
// here.
TEST(SubscriptionSuffix, ThreadsDrawIndependentSequences) {
  std::string first, second;
  std::thread a([&] { first = random_subscription_suffix() + random_subscription_suffix(); });
  std::thread b([&] { second = random_subscription_suffix() + random_subscription_suffix(); });
  a.join();
  b.join();
  EXPECT_NE(first, second);
}

TEST(ConsumerUrl, ChannelVerbatimQueryFormEncodedInOrder) {
  // Base, channel and suffix are joined with slashes, and the channel keeps its own slashes. The
  // query follows in a fixed order, and the token is form-encoded: + becomes %2B, / becomes %2F
  // and = becomes %3D.
  EXPECT_EQ(consumer_url("wss://broker.example/ws/v2/consumer", "persistent/plovane/agents/agent-1", "AbC123xyZ9",
                         "eyJh+bG/ci=="),
            "wss://broker.example/ws/v2/consumer/persistent/plovane/agents/agent-1/AbC123xyZ9"
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=eyJh%2BbG%2Fci%3D%3D");
  // A space is form-encoded as + and & as %26.
  EXPECT_EQ(consumer_url("wss://b", "t", "s", "a b&c"),
            "wss://b/t/s?subscriptionType=Key_Shared&receiverQueueSize=50&token=a+b%26c");
}
