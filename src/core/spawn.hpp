#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace agent {

// Starts a task that nobody awaits. Should it end with an exception, the exception is
// logged with the task's name and the other tasks go on.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::string_view name);

}  // namespace agent
