#pragma once
// The queue between the forwarding tasks of one tunnel connection and its producer writer.
// Every sender handle is a copy of one shared group; when the last copy goes, the writer
// learns it from a final event behind the queued messages.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "sync/async_queue.hpp"

namespace agent::tunnel {

inline constexpr std::size_t WRITER_QUEUE_CAPACITY = 64;

struct WriterEvent {
  std::optional<std::string> text;  // a text message to publish; none: every sender is gone
};

using WriterEvents = sync::AsyncQueue<WriterEvent>;

class WriterSender {
 public:
  explicit WriterSender(std::shared_ptr<WriterEvents> events) : senders_(std::make_shared<Senders>(std::move(events))) {}

  // Waits while the queue is full; fails once the writer has exited.
  boost::asio::awaitable<Status> send(std::string text) const {
    WriterEvent event{std::move(text)};
    if (co_await senders_->events->push(std::move(event))) co_return Ok{};
    co_return Error{"channel closed"};
  }

 private:
  struct Senders {
    explicit Senders(std::shared_ptr<WriterEvents> queue) : events(std::move(queue)) {}
    ~Senders() { events->push_now(WriterEvent{}); }
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;
    std::shared_ptr<WriterEvents> events;
  };
  std::shared_ptr<Senders> senders_;
};

}  // namespace agent::tunnel
