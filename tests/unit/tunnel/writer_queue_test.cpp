#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "support/run_coroutine.hpp"
#include "tunnel/writer_queue.hpp"

using namespace agent::tunnel;
using test_support::run_coroutine;

namespace {

std::optional<std::optional<std::string>> next_text(WriterEvents& events) {
  auto event = events.try_pop();
  if (!event) return std::nullopt;
  return event->text;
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
      const WriterSender gone = copy;
    }
    EXPECT_TRUE(run_coroutine(copy.send("second")));
    EXPECT_EQ(next_text(*events), std::optional<std::string>("first"));
  }
  EXPECT_EQ(next_text(*events), std::optional<std::string>("second"));
  EXPECT_EQ(next_text(*events), std::optional<std::string>());  // the end, once
  EXPECT_EQ(next_text(*events), std::nullopt);
}

TEST(WriterQueue, SendingFailsOnceTheWriterHasClosedTheQueue) {
  boost::asio::io_context io;
  auto events = std::make_shared<WriterEvents>(io.get_executor(), 1);
  const WriterSender sender(events);
  events->close();
  const auto sent = run_coroutine(sender.send("late"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "channel closed");
  EXPECT_EQ(next_text(*events), std::nullopt);
}
