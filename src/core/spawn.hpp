#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <string_view>

namespace agent {

// Starts a task that nobody awaits. Should it end with an exception, the exception is
// logged with the task's name and the other tasks go on. A task's owner that keeps a
// cancellation signal and passes its slot here can end the task by emitting the signal;
// such an end is not logged.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::string_view name, boost::asio::cancellation_slot cancellation = {});

}  // namespace agent
