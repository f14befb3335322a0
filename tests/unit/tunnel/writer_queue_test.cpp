/*
 * Checks the writer's event queue: copies of WriterSender share one queue, and only when the last
 * copy is destroyed does an end event go in after the queued texts. Once the writer closes the
 * queue, any send fails and nothing more is queued.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "support/run_coroutine.hpp"
#include "tunnel/writer_queue.hpp"

using namespace agent::tunnel;
using test_support::run_coroutine;

namespace {

// The next event: its text, "<end>" for the final event, "<none>" when the queue is empty.
std::string next_event(WriterEvents& events) {
  auto event = events.try_pop();
  if (!event) return "<none>";
  return event->text.value_or("<end>");
}

}  // namespace

TEST(WriterQueue, TheLastSenderGoneLeavesAnEndBehindTheQueuedTexts) {
  boost::asio::io_context io;
  auto events = std::make_shared<WriterEvents>(io.get_executor(), WRITER_QUEUE_CAPACITY);
  {
    const WriterSender sender(events);
    const WriterSender copy = sender;
    EXPECT_TRUE(run_coroutine(sender.send("first")));
    {
      // Destroying one copy while others live must not queue an end, as "second" still goes in
      // after it.
      const WriterSender gone = copy;
    }
    EXPECT_TRUE(run_coroutine(copy.send("second")));
    EXPECT_EQ(next_event(*events), "first");
  }
  EXPECT_EQ(next_event(*events), "second");
  // The end event is queued once even though two senders were destroyed.
  EXPECT_EQ(next_event(*events), "<end>");  // once
  EXPECT_EQ(next_event(*events), "<none>");
}

TEST(WriterQueue, SendingFailsOnceTheWriterHasClosedTheQueue) {
  boost::asio::io_context io;
  // A capacity of 1 leaves room for the send, so the failure can only come from the close.
  auto events = std::make_shared<WriterEvents>(io.get_executor(), 1);
  const WriterSender sender(events);
  events->close();
  const auto sent = run_coroutine(sender.send("late"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "channel closed");
  EXPECT_EQ(next_event(*events), "<none>");
}
