/*
 * Starts a detached coroutine whose completion handler logs any exception with the task's name.
 * The handler is bound to the caller's cancellation slot, so emitting that signal can end the
 * task.
 */
#include "core/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>

#include "core/logger.hpp"

namespace agent {

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::string_view name, boost::asio::cancellation_slot cancellation) {
  auto report = [name = std::string(name)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      // An end through the bound slot surfaces as operation_aborted, which is swallowed so that
      // tasks ended by their owner leave no error line.
      if (e.code() == boost::asio::error::operation_aborted) return;  // ended by its owner
      log::error("Task {} ended: {}", name, e.what());
    } catch (const std::exception& e) {
      log::error("Task {} ended: {}", name, e.what());
    } catch (...) {
      log::error("Task {} ended", name);
    }
  };
  boost::asio::co_spawn(executor, std::move(task), boost::asio::bind_cancellation_slot(cancellation, std::move(report)));
}

}  // namespace agent
