#pragma once
// Build log lines and build statuses: the request bodies and what each reply means.
#include <string>
#include <string_view>

#include "core/log_line.hpp"

namespace agent::cloud {

inline constexpr std::string_view ADD_BUILD_LOG_PATH = "/agent/authenticated/builds/add-log";
inline constexpr std::string_view BUILD_FAILED_PATH = "/agent/authenticated/builds/set-status/failed";
inline constexpr std::string_view BUILD_COMPLETED_PATH = "/agent/authenticated/builds/set-status/completed";

// {"buildId":..,"buildLogType":"info"|"error","message":"[Agent] {message}"}, compact.
std::string encode_build_log_request(std::string_view build_id, std::string_view message, bool is_error);
// {"buildId":..}, the body of every build-status call.
std::string encode_build_status_change_request(std::string_view build_id);

struct BuildLogReply {
  log::Line line;
  bool mark_failed;  // send the failed status next
};

// The reply to a build log line; `message` is the caller's, without the "[Agent] " prefix.
// 200 logs at info and asks for the failed status when the line reported a failure; any
// other status logs at error and never asks for it.
BuildLogReply interpret_build_log_reply(unsigned status, std::string_view body, std::string_view message,
                                        bool is_error);
// The reply to the failed-status call.
log::Line interpret_build_failed_reply(unsigned status, std::string_view body);
// The reply to the completed-status call.
log::Line interpret_build_completed_reply(unsigned status, std::string_view body);

}  // namespace agent::cloud
