#pragma once
// Giving the system back the memory that ended connections freed. glibc's allocator returns
// freed memory only from the top of its heap; the buffers that a burst of connections (uploads,
// readers of the logo) freed below live data stay held by the process until it trims its heap.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace agent::portal {

// The wait between a request for a trim and the trim: requests meanwhile share it.
inline constexpr std::chrono::seconds MEMORY_RETURN_DELAY{1};

class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
 public:
  explicit MemoryReturn(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Trims the heap after MEMORY_RETURN_DELAY on the blocking pool, unless a trim is due already.
  void soon();

 private:
  static boost::asio::awaitable<void> trim_later(std::shared_ptr<MemoryReturn> self);

  boost::asio::any_io_executor executor_;
  std::atomic<bool> due_{false};
};

}  // namespace agent::portal
