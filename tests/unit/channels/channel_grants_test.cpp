/*
 * Tests decode_channel_grants and interpret_grants_reply; the second turns an HTTP reply into
 * grants, or into nothing plus one error line on standard error. Decoding reads a JSON array in
 * order and ignores unknown keys and key order. One bad element rejects the whole body: a missing,
 * null, numeric or duplicate field, or a channel type that is not an object. A non-array top
 * level, trailing text or an empty body is rejected too. Replies with status 200 or 204 are
 * decoded; every other status is logged with its reason phrase and the body.
 */
#include <gtest/gtest.h>

#include "channels/channel_grants.hpp"
#include "core/logger.hpp"

using agent::channels::ChannelGrant;
using agent::channels::decode_channel_grants;
using agent::channels::interpret_grants_reply;
using agent::net::HttpResponse;

namespace {

// One well-formed grant, used for the success path of interpret.
constexpr const char* ONE_GRANT =
    R"([{"url":"wss://logs.example/p1","channelName":"program-log-channel-p1","channelType":{"type":"program-log-channel","programId":"p1"}}])";

struct CapturedReply {
  std::optional<agent::channels::ChannelGrants> grants;
  std::string log;
};

// Standard error is captured around the call so the test can check the logged line. The capture
// has to begin before the call to catch it.
CapturedReply interpret(HttpResponse reply) {
  testing::internal::CaptureStderr();
  CapturedReply out{interpret_grants_reply(reply), {}};
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

}  // namespace

// The second element lists its keys in another order, and its URL keeps its port and query
// unchanged.
TEST(ChannelGrants, ReadsTheArrayInOrderAndSkipsUnknownKeys) {
  const auto grants = decode_channel_grants(
      R"([{"url":"ws://a/1","channelName":"program-log-channel-1","channelType":{"type":"program-log-channel","programId":"1","extra":1},"more":[]},
          {"channelType":{"programId":"2","type":"other"},"channelName":"n2","url":"wss://b:8443/2?x=y"}] )");
  ASSERT_TRUE(grants) << grants.error().message;
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0], (ChannelGrant{"ws://a/1", "program-log-channel-1", {"program-log-channel", "1"}}));
  EXPECT_EQ((*grants)[1], (ChannelGrant{"wss://b:8443/2?x=y", "n2", {"other", "2"}}));
  // Whitespace around an empty array is accepted and gives no grants.
  const auto empty = decode_channel_grants(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The fourth body repeats "url": a duplicate key counts as a bad element, not a case of last-wins.
TEST(ChannelGrants, OneBadElementMakesTheWholeBodyUnreadable) {
  for (const char* bad : {
           R"([{"url":"ws://a","channelName":"n","channelType":{"type":"t"}}])",                      // no programId
           R"([{"url":"ws://a","channelName":"n","channelType":{"type":"t","programId":null}}])",     // null
           R"([{"url":"ws://a","channelName":"n","channelType":{"type":"t","programId":7}}])",        // a number
           R"([{"url":"ws://a","url":"ws://b","channelName":"n","channelType":{"type":"t","programId":"p"}}])",
           R"([{"url":"ws://a","channelName":"n","channelType":"program-log-channel"}])",
           R"({"grants":[]})",
           R"([] x)",
           "",
       }) {
    EXPECT_FALSE(decode_channel_grants(bad)) << bad;
  }
}

// 200 and 204 are both decoded, and a clean decode logs nothing.
TEST(ChannelGrants, EachReplyClassGivesGrantsOrOneErrorLine) {
  auto ok = interpret(HttpResponse{200, {}, ONE_GRANT, {}});
  ASSERT_TRUE(ok.grants);
  EXPECT_EQ(ok.grants->size(), 1u);
  EXPECT_EQ(ok.log, "");

  auto empty = interpret(HttpResponse{204, {}, "[]", {}});
  ASSERT_TRUE(empty.grants);
  EXPECT_TRUE(empty.grants->empty());

  auto unreadable = interpret(HttpResponse{200, {}, R"([{"url":"ws://a"}])", {}});
  EXPECT_FALSE(unreadable.grants);
  EXPECT_NE(unreadable.log.find("ERROR: Failed to deserialize response: "), std::string::npos) << unreadable.log;

  // A body-read error in the reply's last field makes the reply unreadable, and its text is named
  // in the log line.
  auto cut = interpret(HttpResponse{200, {}, "", std::string("error reading reply body: end of stream")});
  EXPECT_FALSE(cut.grants);
  EXPECT_NE(cut.log.find("ERROR: Failed to deserialize response: error reading reply body"), std::string::npos);

  struct Refusal {
    HttpResponse reply;
    const char* line;
  };
  // Only the tail of the log is compared, so any prefix before ERROR is allowed. A 302 is a
  // refusal, not a redirect that gets followed. The Content-Type charset converts the 503 body to
  // UTF-8. The 500 line shows its leading bytes dropped and a stray byte replaced. Status 799 has
  // no reason phrase, so only the number is printed, and its read error leaves the logged body
  // empty.
  const Refusal refusals[] = {
      {{401, {}, "denied", {}}, "ERROR: Get channel grants API call failed with status 401 Unauthorized: Response body: denied\n"},
      {{404, {}, "", {}}, "ERROR: Get channel grants API call failed with status 404 Not Found: Response body: \n"},
      {{503, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "gr\xFC\xDF", {}},
       "ERROR: Get channel grants API call failed with status 503 Service Unavailable: Response body: grüß\n"},
      {{500, {}, "\xEF\xBB\xBFoops \xFF", {}},
       "ERROR: Get channel grants API call failed with status 500 Internal Server Error: Response body: oops \xEF\xBF\xBD\n"},
      {{302, {}, "moved", {}}, "ERROR: Get channel grants API call failed with status 302 Found: Response body: moved\n"},
      {{799, {}, "?", std::string("cut")}, "ERROR: Get channel grants API call failed with status 799: Response body: \n"},
  };
  for (const Refusal& r : refusals) {
    auto refused = interpret(r.reply);
    EXPECT_FALSE(refused.grants);
    // The size check stops substr from getting an out-of-range start when the log is shorter than
    // the expected line.
    ASSERT_GE(refused.log.size(), std::string_view(r.line).size());
    EXPECT_EQ(refused.log.substr(refused.log.size() - std::string_view(r.line).size()), r.line) << refused.log;
  }
}
