/*
 * Checks the tunnel's message codec: consumer frames are taken apart by unwrap_from_pulsar into a
 * message id and either a request or a response, and answers and requests are built into producer
 * envelopes by wrap_for_pulsar and wrap_response_for_pulsar. The tests also pin the
 * acknowledgement text and the broker URLs. Other tests check that the size sums
 * wrapped_response_size and largest_fitting_body agree with the built text. A last test checks
 * that the raw-body wrapper writes exactly what Boost.JSON would write for the same answer.
 */
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <random>
#include <string>

#include "text/base64.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/messages.hpp"

using namespace agent::tunnel;
using agent::text::base64_decode;
using agent::text::base64_encode;

namespace {

// Builds a consumer frame: the message JSON, base64 encoded, as the payload string, then rest
// spliced in before the closing brace; the default rest supplies messageId m-1, and passing an
// empty rest leaves the frame with no messageId at all.
std::string frame_with(const std::string& message_json, const std::string& rest = R"(,"messageId":"m-1")") {
  return R"({"payload":")" + base64_encode(message_json) + "\"" + rest + "}";
}

const std::string REQUEST_JSON =
    R"({"request_id":"r1","guid":"g1","forward_url":"http://127.0.0.1:8080","method":"get","path":"/a?b=1",)"
    R"("headers":{"X-One":"1","accept":"*/*"},"body":"aGk=","type":"request"})";

}  // namespace

// REQUEST_JSON puts type last, so the parser must not need type before the other fields; extra
// envelope fields and surrounding whitespace must be ignored too.
TEST(TunnelMessages, UnwrapsARequestWhereverItsTypeStands) {
  const std::string frames[] = {
      frame_with(REQUEST_JSON),
      frame_with(REQUEST_JSON, R"(,"messageId":"m-1","publishTime":"2024-01-01","properties":{}, "key":"k")"),
      " " + frame_with(REQUEST_JSON) + "\n",
  };
  for (const auto& frame : frames) {
    const auto unwrapped = unwrap_from_pulsar(frame);
    ASSERT_TRUE(unwrapped) << frame << ": " << unwrapped.error().message;
    EXPECT_EQ(unwrapped->message_id, "m-1");
    const auto* request = std::get_if<TunnelRequest>(&unwrapped->message);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->request_id, "r1");
    EXPECT_EQ(request->guid, "g1");
    EXPECT_EQ(request->forward_url, "http://127.0.0.1:8080");
    EXPECT_EQ(request->method, "get");
    EXPECT_EQ(request->path, "/a?b=1");
    EXPECT_EQ(request->headers, (std::map<std::string, std::string>{{"X-One", "1"}, {"accept", "*/*"}}));
    EXPECT_EQ(request->body, "aGk=");
  }
}

// An empty suffix omits body entirely and the other gives an explicit null; both must come out as
// nullopt, not as an empty string.
TEST(TunnelMessages, RequestBodyAbsentOrNullIsNone) {
  for (const char* body : {"", R"(,"body":null)"}) {
    const std::string json = std::string(R"({"type":"request","request_id":"r","guid":"g","forward_url":"u",)") +
                             R"("method":"GET","path":"/","headers":{})" + body + "}";
    const auto unwrapped = unwrap_from_pulsar(frame_with(json));
    ASSERT_TRUE(unwrapped) << json << ": " << unwrapped.error().message;
    EXPECT_EQ(std::get<TunnelRequest>(unwrapped->message).body, std::nullopt);
  }
}

TEST(TunnelMessages, UnwrapsAResponse) {
  const auto unwrapped = unwrap_from_pulsar(frame_with(
      R"({"type":"response","request_id":"r9","status":204,"headers":{},"header_pairs":[["a","b"]],"body":null})"));
  ASSERT_TRUE(unwrapped) << unwrapped.error().message;
  const auto& response = std::get<TunnelResponse>(unwrapped->message);
  EXPECT_EQ(response.request_id, "r9");
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.header_pairs, (HeaderList{{"a", "b"}}));
}

// Every frame here must fail with a non-empty message; duplicate keys, unpadded base64, trailing
// text after the object and a status beyond the integer range of an HTTP code are all treated as
// errors rather than tolerated.
TEST(TunnelMessages, RejectsBrokenEnvelopesAndMessages) {
  // Has every request field but headers, so headers is required even though body is optional.
  const std::string request_without = R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/"})";
  const std::pair<std::string, std::string> cases[] = {
      {"no messageId", frame_with(REQUEST_JSON, "")},
      {"repeated messageId", frame_with(REQUEST_JSON, R"(,"messageId":"a","messageId":"b")")},
      {"no payload", R"({"messageId":"m"})"},
      {"trailing text", frame_with(REQUEST_JSON) + " x"},
      {"not JSON", "ulvanto"},
      {"unpadded base64", R"({"payload":"eyJ0eXBlIjoicmVxdWVzdCJ9Cg","messageId":"m"})"},
      {"base64 symbol", R"({"payload":"e!J9","messageId":"m"})"},
      {"payload not JSON", R"({"payload":")" + base64_encode("not json") + R"(","messageId":"m"})"},
      {"no type", frame_with(R"({"request_id":"r"})")},
      {"other type", frame_with(R"({"type":"ping","request_id":"r"})")},
      {"request without headers", frame_with(request_without)},
      {"request with a number header", frame_with(R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/","headers":{"a":1}})")},
      {"repeated key in the message", frame_with(R"({"type":"request","type":"request"})")},
      {"response without status", frame_with(R"({"type":"response","request_id":"r","headers":{}})")},
      {"response status out of range", frame_with(R"({"type":"response","request_id":"r","status":70000,"headers":{}})")},
      {"response status text", frame_with(R"({"type":"response","request_id":"r","status":"200","headers":{}})")},
  };
  for (const auto& [what, frame] : cases) {
    const auto unwrapped = unwrap_from_pulsar(frame);
    ASSERT_FALSE(unwrapped) << what;
    EXPECT_FALSE(unwrapped.error().message.empty()) << what;
  }
}

// The producer envelope holds payload then context, in that order, and the context is the second
// argument to wrap_for_pulsar, not taken from the message.
TEST(TunnelMessages, WrapsAResponseInTheProducerEnvelope) {
  struct Case {
    TunnelResponse response;
    std::string json;
  };
  const Case cases[] = {
      {{"r1", 200, {{"content-type", "text/plain"}}, HeaderList{{"content-type", "text/plain"}}, "aGk="},
       R"({"type":"response","request_id":"r1","status":200,"headers":{"content-type":"text/plain"},)"
       R"("header_pairs":[["content-type","text/plain"]],"body":"aGk="})"},
      {{"r1", 204, {}, HeaderList{}, std::nullopt},
       R"({"type":"response","request_id":"r1","status":204,"headers":{},"header_pairs":[],"body":null})"},
      {agent_reply("r1", 502), R"({"type":"response","request_id":"r1","status":502,"headers":{},"body":null})"},
  };
  for (const auto& [response, json] : cases) {
    const std::string envelope = wrap_for_pulsar(response, "r1");
    EXPECT_EQ(envelope, R"({"payload":")" + base64_encode(json) + R"(","context":"r1"})");
  }
}

TEST(TunnelMessages, RequestRoundTripsThroughTheEnvelopeForms) {
  const TunnelRequest request{"r\"2", "g", "http://h", "PATCH", "/p", {{"a", "b"}}, std::nullopt};
  // The quote in the request id checks that the context and the inner JSON both escape it.
  const std::string envelope = wrap_for_pulsar(request, "r\"2");
  EXPECT_NE(envelope.find(R"("context":"r\"2")"), std::string::npos) << envelope;
  // The offset 12 is the length of the opening {"payload":" text, so this cuts out the base64 up
  // to its closing quote.
  const std::string payload = envelope.substr(12, envelope.find('"', 12) - 12);
  const auto json = base64_decode(payload);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"type":"request","request_id":"r\"2","guid":"g","forward_url":"http://h","method":"PATCH",)"
                   R"("path":"/p","headers":{"a":"b"},"body":null})");
  const auto back = unwrap_from_pulsar(R"({"payload":")" + payload + R"(","messageId":"x"})");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(std::get<TunnelRequest>(back->message).request_id, "r\"2");
}

TEST(TunnelMessages, AcknowledgementAndConnectionUrls) {
  EXPECT_EQ(encode_tunnel_acknowledgement("CAEQAQ=="), R"({"messageId":"CAEQAQ=="})");
  EXPECT_EQ(encode_tunnel_acknowledgement(R"(a"b)"), R"({"messageId":"a\"b"})");
  // The token is percent-encoded: dot, underscore and hyphen pass through, while & and = become
  // %26 and %3D so they cannot split the query.
  EXPECT_EQ(tunnel_consumer_url("wss://b.example", "dev-1", "tok.en_-x"),
            "wss://b.example/ulvanto-requests-dev-1/agent-dev-1?token=tok.en_-x&subscriptionType=Failover");
  EXPECT_EQ(tunnel_consumer_url("wss://b.example", "d", "a&b=c"),
            "wss://b.example/ulvanto-requests-d/agent-d?token=a%26b%3Dc&subscriptionType=Failover");
  EXPECT_EQ(tunnel_producer_url("wss://p.example", "t+/="), "wss://p.example/ulvanto-upstream?token=t%2B%2F%3D");
}

// Sizes 0 to 4 cover each remainder of the base64 groups of three bytes; size 0 leaves the body as
// nullopt, so the null case is checked as well.
TEST(TunnelMessages, WrappedSizeIsComputedWithoutTheBody) {
  const TunnelResponse plain{"r1", 200, {}, HeaderList{}, std::nullopt};
  const TunnelResponse with_headers{"req \"quoted\"", 404, {{"content-type", "text/plain"}},
                                    HeaderList{{"content-type", "text/plain"}, {"x-a", "1"}}, std::nullopt};
  // with_headers adds a quoted request id and a second header pair, so the size sum must count
  // escapes and every pair.
  for (const auto& head : {plain, with_headers}) {
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 100u, 1001u}) {
      TunnelResponse whole = head;
      if (size > 0) whole.body = base64_encode(std::string(size, 'x'));
      EXPECT_EQ(wrapped_response_size(head, size, head.request_id), wrap_for_pulsar(whole, head.request_id).size())
          << head.request_id << " with " << size << " bytes";
    }
  }
}

// Neighbouring limits 400 to 403 hit each step of the four-character base64 growth; largest must
// fit and largest plus one must not.
TEST(TunnelMessages, LargestFittingBodyFitsAndOneByteMoreDoesNot) {
  const TunnelResponse head{"r1", 200, {{"a", "b"}}, HeaderList{{"a", "b"}}, std::nullopt};
  for (std::size_t limit : {400u, 401u, 402u, 403u, 1000u, 4096u}) {
    const std::size_t largest = largest_fitting_body(limit, head, "r1");
    EXPECT_LE(wrapped_response_size(head, largest, "r1"), limit) << limit;
    EXPECT_GT(wrapped_response_size(head, largest + 1, "r1"), limit) << limit;
  }
  // A limit of 10 is below the size of even a bodiless envelope, and the result is then 0 rather
  // than a failure.
  EXPECT_EQ(largest_fitting_body(10, head, "r1"), 0u);
}

namespace {

// The envelope built the plain way: the body's base64 as a text, inside the answer's JSON as the
// JSON writer writes it, whose base64 goes into the envelope, written by the JSON writer too.
std::string plainly_wrapped(const TunnelResponse& head, const std::string& body, std::string_view context) {
  namespace bj = boost::json;
  bj::object headers;
  for (const auto& [name, value] : head.headers) headers[name] = value;
  bj::object json;
  json["type"] = "response";
  json["request_id"] = head.request_id;
  json["status"] = head.status;
  json["headers"] = std::move(headers);
  if (head.header_pairs) {
    bj::array pairs;
    for (const auto& [name, value] : *head.header_pairs) pairs.push_back(bj::array{bj::string(name), bj::string(value)});
    json["header_pairs"] = std::move(pairs);
  }
  // An empty raw body is written as null, so the encoder under test must treat an empty body as
  // none.
  json["body"] = body.empty() ? bj::value(nullptr) : bj::value(bj::string(base64_encode(body)));
  bj::object envelope;
  envelope["payload"] = base64_encode(bj::serialize(json));
  envelope["context"] = context;
  return bj::serialize(envelope);
}

std::string random_bytes(std::size_t size) {
  // Seeded with the size, so each length gives the same bytes on every run.
  std::mt19937 random(size);
  std::string bytes(size, '\0');
  // Each 32-bit draw is cut down to one byte, so every byte value can appear.
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

}  // namespace

TEST(TunnelMessages, ResponseWrappedWithItsRawBodyIsTheSameTextAsWrappedPlainly) {
  const TunnelResponse heads[] = {
      agent_reply("r1", 502),
      forwarded_response("req \"quoted\" \\ \u00e9", 200, {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=\"1\""},
                                                           {"X-Tab", "a\tb"}, {"set-cookie", "b=2"}}),
  };
  for (const TunnelResponse& head : heads) {
    const std::size_t largest = largest_fitting_body(RESPONSE_SIZE_LIMIT, head, head.request_id);
    const std::string bodies[] = {
        "", "a", "ab", "abc", "abcd", std::string("\0\xff\x80\n\"\\", 6), random_bytes(3 * 1024 - 1),
        random_bytes(3 * 1024), random_bytes(3 * 1024 + 1), random_bytes(1024 * 1024 + 2),
        // The size limit's edge: the longest body that still goes out, and one byte more.
        std::string(largest, 'l'), std::string(largest + 1, 'l'),
    };
    for (const std::string& body : bodies) {
      const std::string wrapped = wrap_response_for_pulsar(head, body, head.request_id);
      EXPECT_EQ(wrapped, plainly_wrapped(head, body, head.request_id)) << head.request_id << " with " << body.size();
      EXPECT_EQ(wrapped.size(), wrapped_response_size(head, body.size(), head.request_id)) << body.size();
      // The limit check holds both ways: a body fits exactly when it is no longer than largest.
      EXPECT_EQ(wrapped.size() <= RESPONSE_SIZE_LIMIT, body.size() <= largest) << body.size();
    }
  }
}
