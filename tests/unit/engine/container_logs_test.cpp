/*
 * Checks container log reading against the engine's multiplexed stream format.
 * MultiplexedStreamDecoder is fed raw bytes split in any way and appends whole LogFrame values.
 * ContainerLogStream::open speaks HTTP over a Unix socket, and each read then yields frames, a
 * quiet result after a timeout, the end, or an error. against_engine runs a scripted engine on a
 * temporary socket and hands open's result to a test body; with_open_stream narrows that to a
 * successful open. The last test decodes container inspection JSON and builds the logs request
 * target.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/container_logs.hpp"
#include "support/log_frames.hpp"
#include "support/unix_engine.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::engine::ContainerLogStream;
using agent::engine::LogFrame;
using agent::engine::LogRead;
using agent::engine::MultiplexedStreamDecoder;

namespace {

using test_support::log_frame;

}  // namespace

TEST(ContainerLogs, FramesSplitAcrossEveryByteComeOutWhole) {
  // Each frame is an 8-byte header, holding a stream type and a big-endian payload length,
  // followed by the payload. Types 1, 2 and 3 map to stdout, stderr and the terminal, and an empty
  // payload is still a frame.
  const std::string stream = log_frame(1, "2024-05-01T10:00:00Z out\n") + log_frame(2, "2024-05-01T10:00:01Z err\n") +
                             log_frame(1, "") + log_frame(3, "raw");
  MultiplexedStreamDecoder decoder;
  std::vector<LogFrame> frames;
  // Feeding one byte at a time splits every header and payload, so the decoder must buffer partial
  // frames across calls.
  for (char c : stream) ASSERT_TRUE(decoder.feed(std::string_view(&c, 1), frames));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].source, LogFrame::Source::Stdout);
  EXPECT_EQ(frames[0].bytes, "2024-05-01T10:00:00Z out\n");
  EXPECT_EQ(frames[1].source, LogFrame::Source::Stderr);
  EXPECT_EQ(frames[2].bytes, "");
  EXPECT_EQ(frames[3].source, LogFrame::Source::Terminal);
}

TEST(ContainerLogs, AStreamThatIsNotMultiplexedIsAnError) {
  std::vector<LogFrame> frames;
  MultiplexedStreamDecoder text;
  // The leading text is not a valid frame header, so feed fails at once and appends nothing.
  EXPECT_FALSE(text.feed("2024-05-01T10:00:00Z plain text", frames));
  EXPECT_TRUE(frames.empty());
}

TEST(ContainerLogs, AnOversizedFrameIsPassedOverAndTheFramesAroundItComeOut) {
  // Just over MAX_LOG_FRAME; such a frame is reported by its length with empty bytes instead of
  // being buffered.
  const std::size_t too_long = agent::engine::MAX_LOG_FRAME + 5;
  std::string oversized = log_frame(2, std::string(too_long, 'x'));
  const std::string stream = log_frame(1, "2024-05-01T10:00:00Z before\n") + oversized +
                             log_frame(1, "2024-05-01T10:00:02Z after\n") + log_frame(2, "");
  // The whole stream at once, 4096-byte pieces and 7-byte pieces, so the oversized payload is
  // skipped both within one feed and across many.
  for (const std::size_t piece : {stream.size(), std::size_t(4096), std::size_t(7)}) {
    SCOPED_TRACE(piece);
    MultiplexedStreamDecoder decoder;
    std::vector<LogFrame> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(decoder.feed(std::string_view(stream).substr(at, piece), frames));
    }
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].bytes, "2024-05-01T10:00:00Z before\n");
    EXPECT_EQ(frames[0].oversized_length, 0u);
    EXPECT_EQ(frames[1].source, LogFrame::Source::Stderr);
    EXPECT_EQ(frames[1].oversized_length, too_long);
    EXPECT_EQ(frames[1].bytes, "");
    EXPECT_EQ(frames[2].bytes, "2024-05-01T10:00:02Z after\n");
    EXPECT_EQ(frames[3].source, LogFrame::Source::Stderr);
    EXPECT_EQ(frames[3].bytes, "");
  }
  // The largest length a header can announce is passed over the same way.
  MultiplexedStreamDecoder decoder;
  std::vector<LogFrame> frames;
  // A header announcing 0xffffffff bytes followed by a single byte: the oversized frame is
  // reported as soon as its header is read, long before its payload could arrive.
  ASSERT_TRUE(decoder.feed(std::string{1, 0, 0, 0, char(0xff), char(0xff), char(0xff), char(0xff), 'x'}, frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].oversized_length, 0xffffffffu);
}

namespace {

// Runs `body` with the log stream that `open` made against an engine answering `pieces`.
void against_engine(std::vector<test_support::Piece> pieces,
                    std::function<asio::awaitable<void>(agent::Result<std::unique_ptr<ContainerLogStream>>)> body) {
  test_support::TempSocket socket;
  asio::io_context io;
  // The acceptor binds and listens here, before either coroutine runs, so open always finds the
  // socket ready.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(socket.path()));
  // The scripted engine runs on the same io_context as the client, so the test needs no threads.
  asio::co_spawn(io, test_support::serve(acceptor, std::move(pieces)), asio::detached);
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body(co_await ContainerLogStream::open(socket.path(), "p1", 0, false, 5s));
    // Closing the acceptor lets the engine coroutine finish, so the context can run out of work.
    acceptor.close();
    done = true;
  }, asio::detached);
  // run_for caps the test at 20 seconds; done stays false if the body never finished, and the
  // check below then fails.
  io.run_for(20s);
  EXPECT_TRUE(done);
}

// As against_engine, for an engine that answers with a log stream: `body` gets the open stream.
void with_open_stream(std::vector<test_support::Piece> pieces,
                      std::function<asio::awaitable<void>(ContainerLogStream&)> body) {
  against_engine(std::move(pieces), [&](auto opened) -> asio::awaitable<void> {
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      co_return;
    }
    // Unwraps the Result first and then the unique_ptr.
    co_await body(**opened);
  });
}

// The response head for a chunked body of multiplexed frames; every piece after it is part of that
// chunked body.
constexpr std::string_view MULTIPLEXED_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

}  // namespace

TEST(ContainerLogs, FramesComeWholeAndAQuietWindowLosesNothing) {
  using test_support::chunk;
  const std::string first = log_frame(1, "2024-05-01T10:00:00Z one\n");
  const std::string second = log_frame(2, "2024-05-01T10:00:01Z two\n");
  with_open_stream(
      {{0ms, std::string(MULTIPLEXED_HEAD) + chunk(first.substr(0, 5))},
       {0ms, chunk(first.substr(5))},
       // Long after the quiet window of the second read below, in two pieces as well.
       {300ms, chunk(second.substr(0, 12))},
       {0ms, chunk(second.substr(12))},
       {0ms, "0\r\n\r\n"}},
      [&](ContainerLogStream& stream) -> asio::awaitable<void> {
        std::vector<LogFrame> frames;
        bool quiet = false;
        for (;;) {
          // There is no timeout until the first frame arrives, then a 50 ms window, so the 300 ms
          // gap before the second frame yields at least one Quiet read.
          auto read = co_await stream.read(frames.empty() ? std::nullopt : std::optional(std::chrono::steady_clock::duration(50ms)));
          if (!read) {
            ADD_FAILURE() << read.error().message;
            co_return;
          }
          if (read->kind == LogRead::Kind::Ended) break;
          if (read->kind == LogRead::Kind::Quiet) quiet = true;
          // Frames are collected from Quiet reads too, so none can slip past the count below.
          for (auto& got : read->frames) frames.push_back(std::move(got));
        }
        EXPECT_TRUE(quiet);
        // Both frames arrive split across chunks, yet each comes out exactly once and whole, so
        // the quiet timeout loses no partial bytes.
        EXPECT_EQ(frames.size(), 2u);
        if (frames.size() == 2) {
          EXPECT_EQ(frames[0].source, LogFrame::Source::Stdout);
          EXPECT_EQ(frames[0].bytes, "2024-05-01T10:00:00Z one\n");
          EXPECT_EQ(frames[1].source, LogFrame::Source::Stderr);
          EXPECT_EQ(frames[1].bytes, "2024-05-01T10:00:01Z two\n");
        }
        // Once the stream has ended, further reads keep reporting Ended instead of failing.
        auto after_end = co_await stream.read(std::nullopt);
        EXPECT_TRUE(after_end && after_end->kind == LogRead::Kind::Ended);
      });
}

TEST(ContainerLogs, FramesReadBeforeABrokenHeaderComeOutBeforeTheError) {
  using test_support::chunk;
  const std::string good = log_frame(1, "2024-05-01T10:00:00Z one\n");
  with_open_stream({{0ms, std::string(MULTIPLEXED_HEAD) + chunk(good + "not a frame header")}},
                   [&](ContainerLogStream& stream) -> asio::awaitable<void> {
                     std::vector<LogFrame> frames;
                     agent::Result<LogRead> read = LogRead{};
                     // Reads go on only while they return frames; the good frame must be delivered
                     // by a read before the one that fails on the broken header.
                     while ((read = co_await stream.read(std::nullopt)) && read->kind == LogRead::Kind::Frames) {
                       for (auto& got : read->frames) frames.push_back(std::move(got));
                     }
                     // The last read failed instead of ending, because the bytes after the frame
                     // are not a frame header.
                     EXPECT_FALSE(read);
                     EXPECT_EQ(frames.size(), 1u);
                     if (!frames.empty()) {
                       EXPECT_EQ(frames[0].bytes, "2024-05-01T10:00:00Z one\n");
                     }
                   });
}

TEST(ContainerLogs, ARefusalIsAnEngineErrorWithTheEnginesMessage) {
  // The Content-Length of 34 covers the JSON body, which is sent 50 ms after the head, so open has
  // to wait for the body to build its message.
  against_engine({{0ms, "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 34\r\n\r\n"},
                  {50ms, "{\"message\":\"No such container: x\"}"}},
                 [](auto opened) -> asio::awaitable<void> {
                   EXPECT_FALSE(opened);
                   if (!opened) {
                     EXPECT_EQ(opened.error().status, 404u);
                     // The status is kept in its own field, and the message joins the status code
                     // with the engine's JSON message.
                     EXPECT_EQ(opened.error().message, "Engine responded with status code 404: No such container: x");
                   }
                   co_return;
                 });
}

TEST(ContainerLogs, InspectionTellsRunningAndTerminal) {
  const auto running = agent::engine::decode_container_inspection(
      R"({"State":{"Status":"running","Running":true},"Config":{"Tty":false},"Name":"/p1"})");
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->running);
  EXPECT_FALSE(running->tty);
  const auto exited = agent::engine::decode_container_inspection(R"({"State":{"Status":"exited"},"Config":{"Tty":true}})");
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->running);
  EXPECT_TRUE(exited->tty);
  const auto restarting = agent::engine::decode_container_inspection(R"({"State":{"Status":"restarting","Running":true}})");
  // A Running flag is not enough: with the status "restarting" the container does not count as
  // running.
  EXPECT_FALSE(restarting->running);
  // Text that is not JSON gives an error result, not an exception.
  EXPECT_FALSE(agent::engine::decode_container_inspection("not json"));
  // The name is percent-encoded, the since value passes through as given, and the target is fixed
  // to API version 1.53 with follow, both streams, timestamps and the whole history.
  EXPECT_EQ(agent::engine::container_logs_target("p 1", -60),
            "/v1.53/containers/p%201/logs?follow=true&stdout=true&stderr=true&since=-60&until=0&timestamps=true&tail=all");
}
