/*
 * Builds the bodies of the build-log and build-status calls and turns each reply into the log line
 * to write. Every request body is compact JSON keyed by buildId. A build-log reply also says
 * whether the failed status should be sent next. That happens only when an error line was accepted
 * with 200; a rejected line never triggers it.
 */
#include "cloud/build_log_codec.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "json/strict.hpp"
#include "text/utf8.hpp"

namespace agent::cloud {

std::string encode_build_log_request(std::string_view build_id, std::string_view message, bool is_error) {
  boost::json::object body;
  body["buildId"] = build_id;
  body["buildLogType"] = is_error ? "error" : "info";
  // The prefix marks the line in the cloud's build log as coming from the agent. The reply's log
  // line quotes the caller's message without it.
  body["message"] = fmt::format("[Agent] {}", message);
  return json::to_text(body);
}

std::string encode_build_status_change_request(std::string_view build_id) {
  boost::json::object body;
  body["buildId"] = build_id;
  return json::to_text(body);
}

BuildLogReply interpret_build_log_reply(unsigned status, std::string_view body, std::string_view message,
                                        bool is_error) {
  if (status == 200) {
    return {log::Line{log::Level::Info, fmt::format("Informed cloud of build log message: {}", message)},
            is_error};
  }
  // The body goes through utf8_lossy, so a reply that is not valid UTF-8 still formats into a
  // readable line.
  return {log::Line{log::Level::Error, fmt::format("Could not inform cloud of build log message; {:03}, {}: {}", status,
                                text::utf8_lossy(body), message)},
          false};
}

log::Line interpret_build_failed_reply(unsigned status, std::string_view body) {
  if (status == 200) return {log::Level::Info, "Informed cloud of build deployment failure."};
  return {log::Level::Error, fmt::format("Could not inform cloud of build deployment failure; {:03}, {}.", status,
                      text::utf8_lossy(body))};
}

log::Line interpret_build_completed_reply(unsigned status, std::string_view body) {
  if (status == 200) return {log::Level::Info, "Informed cloud of build deployment completion."};
  return {log::Level::Error, fmt::format("Could not inform cloud of build deployment completion; {:03}, {}.", status,
                                         text::utf8_lossy(body))};
}

}  // namespace agent::cloud
