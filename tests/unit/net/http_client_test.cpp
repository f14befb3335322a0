// The HTTP client against an in-process plain HTTP server on loopback that answers with
// scripted raw bytes.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>

#include "net/http_client.hpp"
#include "net/http_exchange.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_http_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using agent::net::HttpOptions;
using agent::net::HttpRequest;
using test_support::ScriptedServer;

namespace {

// Result of one request: `reply` stays empty until the request's coroutine has finished, and
// `took` is the wall time from just before the call to just after the reply arrived.
struct Outcome {
  std::optional<agent::Result<agent::net::HttpResponse>> reply;
  std::chrono::steady_clock::duration took{};
};

// Spawns the request as a detached coroutine that captures this function's locals by reference,
// then runs `io` one handler at a time until `reply` is set. The same `io` must also drive the
// ScriptedServer, or the loop never ends. Because the function only returns after the reply is
// stored, `request`, `options` and `out` outlive every use the coroutine makes of them.
Outcome request_from(asio::io_context& io, HttpRequest request, HttpOptions options = {}) {
  Outcome out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await agent::net::http_request(request, options);
    out.reply.emplace(std::move(reply));
    // The time is taken after the reply is stored, so it includes the emplace but not the wait in
    // the caller's loop.
    out.took = std::chrono::steady_clock::now() - started;
  }, asio::detached);
  while (!out.reply) io.run_one_for(10s);
  return out;
}

}  // namespace

// Each case scripts the raw bytes of one reply. Interim 100 and 103 heads must be skipped to reach
// the final answer, a HEAD reply that announces 1000 bytes or a chunked body must not be waited
// on, and a 101 counts as the final answer. If the client waited for a body that never comes, it
// would hit the 5 s timeout and fail either the success check or the 2 s bound.
TEST(HttpClient, FinalAnswersComePastInterimOnesAndHeadHasNoBody) {
  struct Case {
    const char* name;
    http::verb method;
    std::string raw_reply;
    unsigned status;
    std::string body;
  };
  // A complete 200 reply with the five-byte body "hello", appended after the two 103 heads in the
  // Early Hints case.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const Case cases[] = {
      {"HEAD announcing a body", http::verb::head, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200, ""},
      {"HEAD with chunked head", http::verb::head, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, ""},
      {"100 Continue before the answer", http::verb::post,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok"},
      {"103 Early Hints twice", http::verb::get,
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + ok, 200, "hello"},
      {"101 is final", http::verb::get, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedServer server(io);
    // Every request gets the same bytes, whatever it asked for.
    server.answer = [&](const auto&) { return c.raw_reply; };
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/x");
    // Only the POST case carries a body.
    if (c.method == http::verb::post) request.body = "{}";
    HttpOptions options;
    // Set above the 2 s bound on `took`, so a reply that arrives only through the timeout shows up
    // as a failure and not as a slow success.
    options.timeout = 5s;
    const auto outcome = request_from(io, request, options);
    // `*outcome.reply` is the Result; its error text is printed only when the check fails.
    ASSERT_TRUE(*outcome.reply) << c.name << ": " << outcome.reply->error().message;
    EXPECT_EQ((*outcome.reply)->status, c.status) << c.name;
    EXPECT_EQ((*outcome.reply)->body, c.body) << c.name;
    EXPECT_LT(outcome.took, 2s) << c.name;
  }
}

namespace {

// A 200 reply with the two-byte body "ok". Each extra header must end in CRLF, because the headers
// are joined just before the blank line. For example, `ok_reply("Connection: close\r\n")` places
// that header between Content-Length and the empty line.
std::string ok_reply(std::string_view extra_headers = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + std::string(extra_headers) + "\r\nok";
}

// Spawns `count` requests before running `io`, so all of them are in flight at once and none can
// reuse a connection another one frees. The vector is sized up front so each `out` reference stays
// valid while the coroutines run. `done` counts the requests that have completed.
std::vector<Outcome> requests_at_once(asio::io_context& io, const std::string& url, int count) {
  std::vector<Outcome> outcomes(count);
  int done = 0;
  for (auto& out : outcomes) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      HttpRequest request;
      request.url = url;
      auto reply = co_await agent::net::http_request(request);
      out.reply.emplace(std::move(reply));
      ++done;
    }, asio::detached);
  }
  while (done < count) io.run_one_for(10s);
  return outcomes;
}

}  // namespace

// Three requests in a row share one connection when it is kept alive. With `Connection: close`
// each request needs its own connection, three in all.
TEST(HttpClient, ConnectionsAreKeptForTheNextRequestUnlessTheServerCloses) {
  struct Case {
    const char* name;
    std::string extra_headers;
    int connections_for_three;
  };
  const Case cases[] = {
      {"kept alive", "", 1},
      {"Connection: close", "Connection: close\r\n", 3},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedServer server(io);
    server.answer = [&](const auto&) { return ok_reply(c.extra_headers); };
    // Each request finishes before the next starts, so the previous connection is idle and can be
    // reused.
    for (int i = 0; i < 3; ++i) {
      HttpRequest request;
      request.url = server.url("/x");
      const auto outcome = request_from(io, request);
      ASSERT_TRUE(*outcome.reply) << c.name << ": " << outcome.reply->error().message;
      EXPECT_EQ((*outcome.reply)->body, "ok") << c.name;
    }
    EXPECT_EQ(server.connections, c.connections_for_three) << c.name;
  }
}

// Three requests at once need three connections. Afterwards at most two are kept idle, so the next
// burst of three reuses those two and opens one more: 3 + 1 = 4.
TEST(HttpClient, AtMostTwoIdleConnectionsPerOriginAreKept) {
  asio::io_context io;
  ScriptedServer server(io);
  server.answer = [&](const auto&) { return ok_reply(); };
  for (const auto& outcome : requests_at_once(io, server.url("/a"), 3)) ASSERT_TRUE(*outcome.reply);
  EXPECT_EQ(server.connections, 3);
  for (const auto& outcome : requests_at_once(io, server.url("/b"), 3)) ASSERT_TRUE(*outcome.reply);
  EXPECT_EQ(server.connections, 4);  // two kept, one new
}

// A warm-up GET leaves a kept connection. The server's second answer is empty, so the next request
// on that kept connection gets nothing back. GET and HEAD are resent on a fresh connection (two
// connections, methods GET, X, X). POST, PUT and DELETE instead fail with no new connection.
TEST(HttpClient, AKeptConnectionClosedWithoutAnAnswerIsReplacedOnlyForWhatTheServerCannotHaveActedOn) {
  struct Case {
    http::verb method;
    bool resent;
  };
  for (const Case c : {Case{http::verb::get, true}, Case{http::verb::head, true}, Case{http::verb::post, false},
                       Case{http::verb::put, false}, Case{http::verb::delete_, false}}) {
    const std::string name(http::to_string(c.method));
    asio::io_context io;
    ScriptedServer server(io);
    // Counts answers across all connections, so the third answer, given on the fresh connection,
    // is a normal "ok".
    int answered = 0;
    // The first connection answers a GET, then reads the next request and closes without a word;
    // a fresh one answers.
    server.answer = [&](const auto&) { return ++answered == 2 ? std::string() : ok_reply(); };
    HttpRequest warm_up;
    warm_up.url = server.url("/x");
    ASSERT_TRUE(*request_from(io, warm_up).reply);
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/x");
    // Every method except GET and HEAD carries a body.
    if (c.method != http::verb::get && c.method != http::verb::head) request.body = "{}";
    const auto outcome = request_from(io, request);

    // The request succeeds exactly when it was resent.
    EXPECT_EQ(bool(*outcome.reply), c.resent) << name;
    EXPECT_EQ(server.connections, c.resent ? 2 : 1) << name;
    // `server.methods` lists the method of each request the server read, in order of arrival.
    std::vector<std::string> methods{"GET", name};
    if (c.resent) methods.push_back(name);
    EXPECT_EQ(server.methods, methods) << name;
  }
}

// Table check of the resend rule. With nothing written, any method is resent. Once writing has
// started but no answer has come, only GET and HEAD are resent. Once any of the answer has
// arrived, nothing is resent. Fields not named in a designated initializer keep their defaults.
TEST(HttpClient, ARequestOfWhichNothingWasWrittenIsAlwaysResent) {
  using agent::net::ExchangeReport;
  using agent::net::may_resend_on_fresh_connection;
  struct Case {
    http::verb method;
    ExchangeReport report;
    bool resend;
  };
  const Case cases[] = {
      {http::verb::post, {.request_started = false}, true},
      {http::verb::patch, {.request_started = false}, true},
      {http::verb::post, {.request_started = true}, false},
      {http::verb::get, {.request_started = true}, true},
      {http::verb::head, {.request_started = true}, true},
      // Some of the answer came: the server took the request, whatever it was.
      {http::verb::get, {.request_started = true, .answer_started = true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_resend_on_fresh_connection(c.method, c.report), c.resend)
        << http::to_string(c.method) << " started " << c.report.request_started << " answered " << c.report.answer_started;
  }
}

// Unlike a kept connection, a fresh connection that closes without an answer is not replaced: one
// connection, one request read, and a failed result.
TEST(HttpClient, AFreshConnectionThatFailsIsNotRetried) {
  asio::io_context io;
  ScriptedServer server(io);
  server.answer = [&](const auto&) { return std::string(); };
  HttpRequest request;
  request.url = server.url("/x");
  const auto outcome = request_from(io, request);
  EXPECT_FALSE(*outcome.reply);
  EXPECT_EQ(server.connections, 1);
  EXPECT_EQ(server.methods.size(), 1u);
}
