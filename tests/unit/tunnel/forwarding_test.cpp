// Tunnelled requests performed against an in-process HTTP server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/run_coroutine.hpp"
#include "text/base64.hpp"
#include "support/scripted_http_server.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/forwarding.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/writer_queue.hpp"

namespace asio = boost::asio;
using namespace agent::tunnel;
using test_support::run_until_done;
using test_support::ScriptedServer;

namespace {

TunnelRequest request_to(const std::string& forward_url, std::string method = "get") {
  // Request id "r1" with lowercase method "get" by default, so the target seeing "GET" shows the
  // method is uppercased.
  return TunnelRequest{"r1", "g1", forward_url, std::move(method), "/page?q=1", {{"Accept", "*/*"}}, std::nullopt};
}

// A port nothing listens on: bound, then released.
std::string closed_url() {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is read and then released.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

TEST(Forwarding, TheTargetsAnswerOrTheAgentsOwnStatus) {
  struct Case {
    const char* name;
    std::string raw_reply;  // what the target answers
    // Adjusts the request or the options of one case before it is sent.
    void (*change)(TunnelRequest&, agent::net::HttpOptions&);
    std::uint16_t status;
    std::string body;  // raw
    bool target_asked;
    bool oversized;
  };
  const auto unchanged = [](TunnelRequest&, agent::net::HttpOptions&) {};
  // Errors in the request itself (method, body) give 400. A header that breaks the rules gives
  // 502. In neither case is the target contacted. A target that answers nothing, or a body past
  // the limit, also gives 502.
  const Case cases[] = {
      {"answer passed on", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi", unchanged,
       200, "hi", true, false},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", unchanged,
       302, "", true, false},
      {"method not a token", "", [](TunnelRequest& r, agent::net::HttpOptions&) { r.method = "GE T"; }, 400, "",
       false, false},
      {"body not base64", "", [](TunnelRequest& r, agent::net::HttpOptions&) { r.body = "a!"; }, 400, "", false,
       false},
      {"header smuggling a line", "",
       [](TunnelRequest& r, agent::net::HttpOptions&) { r.headers["X-A"] = "1\r\nEvil: yes"; }, 502, "",
       false, false},
      {"target hangs up", "", unchanged, 502, "", true, false},
      {"body beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'x'),
       [](TunnelRequest&, agent::net::HttpOptions& o) { o.body_limit = 16; }, 502, "", true, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedServer server(io);
    // The scripted server sends the case's raw bytes; an empty string makes it hang up without an
    // answer.
    server.answer = [&](const auto&) { return c.raw_reply; };
    TunnelRequest request = request_to(server.url(""));
    agent::net::HttpOptions options = forward_http_options();
    c.change(request, options);
    std::optional<ForwardedReply> reply;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      // Captures stderr so error log lines stay out of the test output.
      testing::internal::CaptureStderr();
      reply = co_await handle_forwarded_request(options, request);
      testing::internal::GetCapturedStderr();
    }());
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->response.request_id, "r1") << c.name;
    EXPECT_EQ(reply->response.status, c.status) << c.name;
    // The reply carries the raw body separately; the response's own body field stays empty.
    EXPECT_EQ(reply->response.body, std::nullopt) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    // `methods` records each request the target received, so its size shows whether it was asked
    // at all.
    EXPECT_EQ(server.methods.size(), c.target_asked ? 1u : 0u) << c.name;
    if (c.target_asked && !server.methods.empty()) {
      EXPECT_EQ(server.methods[0], "GET") << c.name;
    }
    // The least envelope of a 64-byte body, which no 16-byte limit lets through.
    EXPECT_EQ(reply->oversized_envelope > 64, c.oversized) << c.name << ": " << reply->oversized_envelope;
  }
}

TEST(Forwarding, UnreachableTargetIsA502) {
  asio::io_context io;
  std::optional<ForwardedReply> reply;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    testing::internal::CaptureStderr();
    // The port was released, so the connection is refused and the agent answers 502 and logs the
    // failure with the request id.
    reply = co_await handle_forwarded_request(forward_http_options(), request_to(closed_url()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: Ulvanto tunnel: forward failed for r1: "), std::string::npos) << log;
  }());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response.status, 502);
  // Zero: no oversized envelope is reported when the target was never reached.
  EXPECT_EQ(reply->oversized_envelope, 0u);
}

TEST(Forwarding, QueuesTheWrappedAnswerOrA502InItsPlaceWhenTooLarge) {
  // With a 16-byte body limit, the 64-byte answer is replaced in the queue by the agent's own 502.
  for (const bool too_large : {false, true}) {
    asio::io_context io;
    ScriptedServer server(io);
    const std::string body(64, 'x');
    server.answer = [&](const auto&) { return "HTTP/1.1 201 Created\r\nContent-Length: 64\r\n\r\n" + body; };
    auto events = std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY);
    agent::net::HttpOptions options = forward_http_options();
    if (too_large) options.body_limit = 16;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      testing::internal::CaptureStderr();
      co_await forward_request(request_to(server.url("")), options, WriterSender(events));
      testing::internal::GetCapturedStderr();
    }());
    const auto published = events->try_pop();
    ASSERT_TRUE(published && published->text) << too_large;
    TunnelResponse expected = agent_reply("r1", 502);
    if (!too_large) {
      // Only the target's Content-Length header remains, lowercased by `forwarded_response`, and
      // the body is base64-coded before wrapping.
      expected = forwarded_response("r1", 201, {{"Content-Length", "64"}});
      expected.body = agent::text::base64_encode(body);
    }
    EXPECT_EQ(*published->text, wrap_for_pulsar(expected, "r1"));
    const auto end = events->try_pop();  // the sender given to the task is gone with it
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->text);
  }
}
