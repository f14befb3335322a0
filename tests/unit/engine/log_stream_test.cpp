/*
 * Feeds MultiplexedStreamDecoder a good frame followed by bytes that are not a frame header. The
 * good frame is handed out once with a failure, and a later well-formed frame also fails and
 * yields nothing.
 */
#include <gtest/gtest.h>

#include "engine/log_stream.hpp"
#include "support/log_frames.hpp"

using agent::engine::LogFrame;
using agent::engine::MultiplexedStreamDecoder;

namespace {

using test_support::log_frame;

}  // namespace

TEST(LogStream, FramesBeforeABadHeaderAreHandedOutOnce) {
  MultiplexedStreamDecoder decoder;
  std::vector<LogFrame> frames;
  EXPECT_FALSE(decoder.feed(log_frame(1, "first\n") + "not a frame header", frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, "first\n");
  frames.clear();
  EXPECT_FALSE(decoder.feed(log_frame(1, "later\n"), frames));
  EXPECT_TRUE(frames.empty());
}
