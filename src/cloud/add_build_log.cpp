/*
 * Reports a deployment's build to the cloud. Each call loads the agent config, posts an encoded
 * request to a fixed path with send_authenticated, and hands the reply's status and body to a
 * codec function whose line is then written. When the reply to a build log line calls for it, a
 * second post marks the build failed.
 */
#include "cloud/add_build_log.hpp"

#include "cloud/agent_api.hpp"
#include "cloud/build_log_codec.hpp"

namespace agent::cloud {
namespace {

namespace http = boost::beast::http;

boost::asio::awaitable<void> mark_build_deployment_as_failed(std::string build_id) {
  const auto config = config::AgentConfig::load();
  const auto reply = co_await send_authenticated(http::verb::post, BUILD_FAILED_PATH, config,
                                                 encode_build_status_change_request(build_id));
  if (!reply) co_return;  // no reply: the error is dropped
  interpret_build_failed_reply(reply->status, reply->body).write();
}

}  // namespace

boost::asio::awaitable<void> mark_build_deployment_as_completed(std::string build_id) {
  const auto config = config::AgentConfig::load();
  const auto reply = co_await send_authenticated(http::verb::post, BUILD_COMPLETED_PATH, config,
                                                 encode_build_status_change_request(build_id));
  if (!reply) co_return;  // no reply: nothing is logged
  interpret_build_completed_reply(reply->status, reply->body).write();
}

boost::asio::awaitable<Status> add_log_to_build_deployment(std::string build_id, std::string message,
                                                           bool is_error) {
  const auto config = config::AgentConfig::load();
  const auto reply = co_await send_authenticated(http::verb::post, ADD_BUILD_LOG_PATH, config,
                                                 encode_build_log_request(build_id, message, is_error));
  // A missing reply is returned before any decoding, so no line is written and the build is not
  // marked failed.
  if (!reply) co_return Error{reply.error()};
  const auto outcome = interpret_build_log_reply(reply->status, reply->body, message, is_error);
  outcome.line.write();
  // This second post loads the config again, and its outcome does not change the Ok returned for
  // the log line.
  if (outcome.mark_failed) co_await mark_build_deployment_as_failed(std::move(build_id));
  co_return Ok{};
}

}  // namespace agent::cloud
