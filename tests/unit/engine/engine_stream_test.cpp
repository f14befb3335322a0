// The engine client's answers read as they arrive, against an in-process engine on a Unix socket
// that writes its answer in pieces with pauses between them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_client.hpp"
#include "engine/engine_stream.hpp"
#include "engine/raw_pull.hpp"
#include "support/long_body.hpp"
#include "support/unix_engine.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace agent::engine;
using namespace std::chrono_literals;
using test_support::chunk;
using test_support::Piece;
using test_support::serve;
using test_support::TempSocket;

namespace {

// A 200 head with a chunked body, then `pieces`, each after its pause; the connection stays
// open after the last one.
std::vector<Piece> chunked_answer(std::vector<Piece> body) {
  // Put first with no pause, so the head goes out as soon as the connection is accepted; the head
  // carries no length, so the body ends only if the pieces include a zero-size chunk.
  body.insert(body.begin(), Piece{0ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"});
  return body;
}

// Only the kind and the socket path are filled in; the two remaining members are left empty.
EngineEndpoint unix_endpoint(const std::string& path) { return EngineEndpoint{EngineEndpoint::Kind::Unix, path, {}, {}}; }

// Serves `pieces` on a fresh socket and sends one POST through engine_request with the given
// `streamed` flag and `bound`. Server and client share one io_context, and the client closes the
// acceptor once its answer is in.
agent::Result<agent::net::HttpResponse> request_against(std::vector<Piece> pieces, bool streamed,
                                                        std::chrono::milliseconds bound) {
  TempSocket socket;
  asio::io_context io;
  // The acceptor binds and listens here, before either coroutine starts, so the path exists by the
  // time the client connects.
  stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(socket.path()));
  asio::co_spawn(io, serve(acceptor, std::move(pieces)), asio::detached);
  // Stays empty until the client coroutine finishes; the return below assumes the request ends
  // within the 10 s the context is given.
  std::optional<agent::Result<agent::net::HttpResponse>> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The last field marks the answer as streamed. The tests below show that with it set, `bound`
    // limits each silence; without it, `bound` limits the whole answer.
    EngineRequest request{boost::beast::http::verb::post, "/v1.53/images/create?fromImage=a", {}, std::string(), streamed};
    result = co_await engine_request(unix_endpoint(socket.path()), std::move(request), bound);
    acceptor.close();
  }, asio::detached);
  // Caps the whole exchange, so a client that never finishes ends the test instead of hanging it.
  io.run_for(10s);
  return std::move(*result);
}

// Records 100 ms apart for 2 s: the whole answer takes twice the bound, a silence a tenth of
// it, so a slow or loaded machine stretching the pauses still leaves both sides of the bound.
constexpr auto slow_progress_bound = 1000ms;
// 20 records plus the final zero chunk, each after 100 ms, make about 2.1 s in all against the
// 1000 ms bound.
constexpr int slow_progress_records = 20;

std::vector<Piece> slow_progress() {
  std::vector<Piece> body;
  for (int i = 0; i < slow_progress_records; ++i) {
    // The doubled braces are fmt escapes, so record 0 is {"status":"step 0"} followed by CR LF,
    // framed as one chunk.
    body.push_back({100ms, chunk(fmt::format("{{\"status\":\"step {}\"}}\r\n", i))});
  }
  // The zero chunk ends the body, so a streamed read can finish with success.
  body.push_back({100ms, "0\r\n\r\n"});
  return chunked_answer(std::move(body));
}

// A container's log, followed: its body has no end.
asio::awaitable<agent::Result<EngineStream>> open_followed_log(const TempSocket& socket) {
  // Unlike the requests above, this one passes no streamed flag. The 1 s given here bounds opening
  // the stream, and the reads below pass their own bound to next_chunk.
  EngineRequest request{boost::beast::http::verb::get, "/v1.53/containers/p/logs?follow=true", {}, std::nullopt};
  co_return co_await open_engine_stream(unix_endpoint(socket.path()), std::move(request), 1s);
}

}  // namespace

TEST(EngineStream, StreamedAnswerLastingLongerThanTheBoundIsReadWhole) {
  // No pause is longer than 100 ms, so a bound on each silence is never reached, even though the
  // whole answer outlasts the bound about twice over.
  const auto reply = request_against(slow_progress(), true, slow_progress_bound);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200u);
  std::string expected;
  // The expected body is the records joined together with the chunk framing removed.
  for (int i = 0; i < slow_progress_records; ++i) expected += fmt::format("{{\"status\":\"step {}\"}}\r\n", i);
  EXPECT_EQ(reply->body, expected);
}

TEST(EngineStream, OtherAnswersAreBoundWhole) {
  // The same answer without the streamed flag: the 1000 ms bound now covers the whole answer,
  // which runs out while the body is still being read.
  const auto reply = request_against(slow_progress(), false, slow_progress_bound);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("error reading reply body from the container engine at "), std::string::npos)
      << reply.error().message;
}

TEST(EngineStream, SilenceLongerThanTheBoundEndsAStreamedAnswer) {
  // The first chunk arrives at once, then 400 ms of silence against a 150 ms bound, before the
  // zero chunk that would end the body.
  const auto reply = request_against(chunked_answer({{0ms, chunk("{}\r\n")}, {400ms, "0\r\n\r\n"}}), true, 150ms);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("timeout"), std::string::npos) << reply.error().message;
}

TEST(EngineStream, HeadIsBoundToo) {
  // Even for a streamed request, the head itself must arrive within the bound. Here it comes after
  // 400 ms against 150 ms, so the message names the reply rather than its body.
  const auto reply = request_against({{400ms, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}, true, 150ms);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("error reading reply from the container engine at "), std::string::npos)
      << reply.error().message;
}

// The second line comes 300 ms after the first, and no zero chunk follows. next_chunk gets no
// bound, so the wait lasts as long as the silence does.
TEST(EngineStream, PiecesArriveWhileTheStreamIsOpenAndAnUnboundWaitOutlastsAnySilence) {
  TempSocket socket;
  asio::io_context io;
  stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(socket.path()));
  // No end of the body: a followed log stays open.
  asio::co_spawn(io, serve(acceptor, chunked_answer({{0ms, chunk("line 1\n")}, {300ms, chunk("line 2\n")}})),
                 asio::detached);
  std::vector<std::string> pieces;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await open_followed_log(socket);
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      co_return;
    }
    EXPECT_EQ(stream->status(), 200u);
    while (pieces.size() < 2) {
      auto piece = co_await stream->next_chunk(std::nullopt);
      // next_chunk yields an error, an empty value when the body has ended, or a piece; only a
      // piece counts here, since a followed log never ends.
      if (!piece || !*piece) {
        ADD_FAILURE() << (piece ? "body ended" : piece.error().message);
        co_return;
      }
      pieces.push_back(**piece);
    }
    // Closing the acceptor stops further accepts once both pieces are in; the served connection
    // itself is left open.
    acceptor.close();
  }, asio::detached);
  io.run_for(10s);
  EXPECT_EQ(pieces, (std::vector<std::string>{"line 1\n", "line 2\n"}));
}

TEST(EngineStream, ALongBodyComesInFewLargePieces) {
  const std::string body = test_support::long_body();
  // A piece ends where a read or a chunk ends: chunks larger than a piece leave the reads to count.
  for (const auto& answer : test_support::long_body_answers(body, 64 * 1024)) {
    TempSocket socket;
    asio::io_context io;
    stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(socket.path()));
    asio::co_spawn(io, serve(acceptor, {{0ms, answer.reply}}), asio::detached);
    std::string received;
    std::size_t pieces = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      EngineRequest request{boost::beast::http::verb::get, "/v1.53/containers/p/logs", {}, std::nullopt};
      // Unlike the followed log, these answers have an end, so the loop below stops on the empty
      // value that marks it.
      auto stream = co_await open_engine_stream(unix_endpoint(socket.path()), std::move(request), 5s);
      if (!stream) {
        ADD_FAILURE() << stream.error().message;
        co_return;
      }
      for (;;) {
        auto piece = co_await stream->next_chunk(5s);
        if (!piece || !*piece) {
          // Reaching the end of the body is the expected way out; only an error is a failure.
          if (!piece) ADD_FAILURE() << answer.what << ": " << piece.error().message;
          break;
        }
        received += **piece;
        ++pieces;
      }
      acceptor.close();
    }, asio::detached);
    io.run_for(10s);
    EXPECT_EQ(received, body) << answer.what;
    // The body must come out complete and in no more pieces than few_reads_for allows for its
    // size, so it is not handed on in many small reads.
    EXPECT_LE(pieces, test_support::few_reads_for(body.size())) << answer.what;
  }
}

TEST(EngineStream, RawPullEndsWhenTheEngineFallsSilent) {
  TempSocket socket;
  asio::io_context io;
  stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(socket.path()));
  // One status record, then silence with no zero chunk; the connection stays open.
  asio::co_spawn(io, serve(acceptor, chunked_answer({{0ms, chunk("{\"status\":\"a\"}\r\n")}})), asio::detached);
  std::optional<agent::Status> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    RegistryCredentials credentials;
    credentials.auth = "token";
    // The 150 ms bound is the only thing that can end this pull, since the body never ends.
    result = co_await pull_image_reference_over_socket(socket.path(), "a:1", credentials, 150ms);
    acceptor.close();
  }, asio::detached);
  // The pull's log lines are captured and dropped to keep them out of the test output.
  testing::internal::CaptureStderr();
  io.run_for(10s);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The silence shows up as an I/O read error, not as a failed status or a bad record.
  EXPECT_TRUE(result->error().message.starts_with("I/O error: read: ")) << result->error().message;
}

// Chunks that came in one write are handed on as one piece, not a piece (and a read) each; what
// comes later is a piece of its own, handed on as it arrives.
TEST(EngineStream, ChunksThatArriveTogetherComeOutAsOnePiece) {
  TempSocket socket;
  asio::io_context io;
  stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(socket.path()));
  // The first piece is three chunks in a single write; the fourth chunk comes 300 ms later in a
  // write of its own.
  asio::co_spawn(io, serve(acceptor, chunked_answer({{0ms, chunk("a\n") + chunk("b\n") + chunk("c\n")},
                                                     {300ms, chunk("d\n")}})),
                 asio::detached);
  std::vector<std::string> pieces;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await open_followed_log(socket);
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      co_return;
    }
    std::string all;
    // The body has 8 bytes in all: "a\nb\nc\n" makes 6 and "d\n" makes 2. Reading until 8 bytes
    // have arrived waits for both writes without needing an end of body.
    while (all.size() < 8) {
      auto piece = co_await stream->next_chunk(std::nullopt);
      if (!piece || !*piece) {
        ADD_FAILURE() << (piece ? "body ended" : piece.error().message);
        co_return;
      }
      pieces.push_back(**piece);
      all += **piece;
    }
    acceptor.close();
  }, asio::detached);
  io.run_for(10s);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a\nb\nc\n", "d\n"}));
}
