#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "cloud/add_build_log.hpp"

namespace agent::deploy {

enum class BuildLine { Info, Failure };

// One build log line of the deployment, awaited before the next step; its outcome is the
// build log module's to log.
// The texts are copied before the first suspension, so callers may pass temporaries' views.
inline boost::asio::awaitable<void> send_build_log(std::string_view build_id, std::string_view message,
                                                   BuildLine kind = BuildLine::Info) {
  std::string id(build_id);
  std::string text(message);
  const auto sent = co_await cloud::add_log_to_build_deployment(std::move(id), std::move(text),
                                                                kind == BuildLine::Failure);
  (void)sent;
}

}  // namespace agent::deploy
