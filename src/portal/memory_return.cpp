#include "portal/memory_return.hpp"

#include <malloc.h>

#include "core/spawn.hpp"
#include "sync/blocking.hpp"
#include "sync/timers.hpp"

namespace agent::portal {

void MemoryReturn::soon() {
  if (due_.exchange(true)) return;
  spawn_detached(executor_, trim_later(shared_from_this()), "memory return");
}

boost::asio::awaitable<void> MemoryReturn::trim_later(std::shared_ptr<MemoryReturn> self) {
  co_await sync::sleep_for(MEMORY_RETURN_DELAY);
  // Requests from here on need a trim of their own.
  self->due_ = false;
  const auto trim = [] { return ::malloc_trim(0); };
  co_await sync::run_blocking(trim);
}

}  // namespace agent::portal
