#pragma once
// Build log lines of a deployment, and the failed build status that follows a failure line.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/result.hpp"

namespace agent::cloud {

// Sends "[Agent] {message}" as one build log line; on a 200 for a failure line, also marks
// the build as failed. A failed send is returned (and logged nowhere); callers ignore it.
boost::asio::awaitable<Status> add_log_to_build_deployment(std::string build_id, std::string message,
                                                           bool is_error);

// Marks the build as completed. A call that got no reply ends silently; a refusal is logged.
boost::asio::awaitable<void> mark_build_deployment_as_completed(std::string build_id);

}  // namespace agent::cloud
