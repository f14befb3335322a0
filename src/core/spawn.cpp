#include "core/spawn.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>

#include "core/logger.hpp"

namespace agent {

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::string_view name) {
  boost::asio::co_spawn(executor, std::move(task), [name = std::string(name)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::error("Task {} ended: {}", name, e.what());
    } catch (...) {
      log::error("Task {} ended", name);
    }
  });
}

}  // namespace agent
