#include <gtest/gtest.h>

#include "engine/log_stream.hpp"

using agent::engine::LogFrame;
using agent::engine::MultiplexedStreamDecoder;
using agent::engine::StreamedAnswer;

namespace {

std::string frame(std::uint8_t stream, const std::string& bytes) {
  std::string out{static_cast<char>(stream), 0, 0, 0};
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + bytes;
}

}  // namespace

TEST(LogStream, FramesSplitAcrossEveryByteComeOutWhole) {
  const std::string stream = frame(1, "2024-05-01T10:00:00Z out\n") + frame(2, "2024-05-01T10:00:01Z err\n") +
                             frame(1, "") + frame(3, "raw");
  MultiplexedStreamDecoder decoder;
  std::vector<LogFrame> frames;
  for (char c : stream) ASSERT_TRUE(decoder.feed(std::string_view(&c, 1), frames));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].source, LogFrame::Source::Stdout);
  EXPECT_EQ(frames[0].bytes, "2024-05-01T10:00:00Z out\n");
  EXPECT_EQ(frames[1].source, LogFrame::Source::Stderr);
  EXPECT_EQ(frames[2].bytes, "");
  EXPECT_EQ(frames[3].source, LogFrame::Source::Terminal);
}

TEST(LogStream, AStreamThatIsNotMultiplexedOrTooLargeIsAnError) {
  std::vector<LogFrame> frames;
  MultiplexedStreamDecoder text;
  EXPECT_FALSE(text.feed("2024-05-01T10:00:00Z plain text", frames));
  MultiplexedStreamDecoder huge;
  EXPECT_FALSE(huge.feed(std::string{1, 0, 0, 0, 0x7f, 0, 0, 0}, frames));
  EXPECT_TRUE(frames.empty());
}

TEST(LogStream, AChunkedAnswerYieldsItsBodyAsItArrives) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  StreamedAnswer reader;
  std::string body;
  for (std::size_t i = 0; i < answer.size(); i += 3) {
    ASSERT_TRUE(reader.feed(std::string_view(answer).substr(i, 3), body));
    if (i + 3 < answer.size() - 5) EXPECT_FALSE(reader.done());
  }
  EXPECT_TRUE(reader.head_done());
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(reader.status(), 200u);
  EXPECT_EQ(reader.header("content-type"), "application/vnd.docker.multiplexed-stream");
  EXPECT_EQ(body, "hello world");

  StreamedAnswer refused;
  std::string message;
  ASSERT_TRUE(refused.feed("HTTP/1.1 404 Not Found\r\nContent-Length: 34\r\n\r\n{\"message\":\"No such container: x\"}", message));
  EXPECT_TRUE(refused.done());
  EXPECT_EQ(refused.status(), 404u);
  EXPECT_EQ(message, "{\"message\":\"No such container: x\"}");

  StreamedAnswer broken;
  EXPECT_FALSE(broken.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", message));
}

TEST(LogStream, FramesBeforeABadHeaderAreHandedOutOnce) {
  MultiplexedStreamDecoder decoder;
  std::vector<LogFrame> frames;
  EXPECT_FALSE(decoder.feed(frame(1, "first\n") + "not a frame header", frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, "first\n");
  frames.clear();
  EXPECT_FALSE(decoder.feed(frame(1, "later\n"), frames));
  EXPECT_TRUE(frames.empty());
}
