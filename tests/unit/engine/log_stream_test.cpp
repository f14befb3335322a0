#include <gtest/gtest.h>

#include "engine/log_stream.hpp"

using agent::engine::LogFrame;
using agent::engine::MultiplexedStreamDecoder;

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
