/*
 * Sends the agent's REST calls to the cloud and turns each reply into a result. Every request goes
 * to the cloud API endpoint with JSON content headers, the CLOUD_CALL_TIMEOUT bound on the whole
 * call and same-origin redirects only. Authenticated calls also carry the agent's id and secret
 * from the stored configuration as headers; authorize sends them in its body instead. Each
 * AgentApi method awaits one request and hands the status and body to a codec function that
 * decides the outcome. The method then logs that outcome's error, or leaves it unlogged where its
 * contract says so.
 */
#include "cloud/agent_api.hpp"

#include "core/endpoints.hpp"
#include "cloud/device_facts.hpp"
#include "core/errors.hpp"

namespace agent::cloud {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view RELAY_CHANGES_COMPLETED_PATH =
    "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

}  // namespace

std::string cloud_url(std::string_view path) { return std::string(endpoints::cloud_api) + std::string(path); }

// get_agent_id and get_agent_secret end the process when the configuration lacks either key, so
// building these headers can terminate the agent.
net::Headers authenticated_headers(const config::AgentConfig& config) {
  return {{"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"Agent-Id", config.get_agent_id()},
          {"Agent-Secret", config.get_agent_secret()}};
}

boost::asio::awaitable<Result<net::HttpResponse>> send_authenticated(http::verb method, std::string_view path,
                                                                     const config::AgentConfig& config,
                                                                     std::optional<std::string> body) {
  net::HttpRequest request{method, cloud_url(path), authenticated_headers(config), std::move(body)};
  const net::HttpOptions options{CLOUD_CALL_TIMEOUT, net::RedirectPolicy::SameOrigin};
  co_return co_await net::http_request(std::move(request), options);
}

// The device facts are gathered again on every call, and gathering ends the process on an
// unsupported operating system. The credentials travel in the JSON body, so these headers carry no
// Agent-Id or Agent-Secret.
boost::asio::awaitable<Result<AuthorizeResponse>> AgentApi::authorize() const {
  const DeviceFacts facts = co_await gather_device_facts();
  std::string body = encode_authorize_request(config_.get_agent_id(), config_.get_agent_secret(), facts);
  net::HttpRequest request{http::verb::post,
                           cloud_url(AUTHENTICATE_PATH),
                           {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                           std::move(body)};
  const net::HttpOptions options{CLOUD_CALL_TIMEOUT, net::RedirectPolicy::SameOrigin};
  const auto reply = co_await net::http_request(std::move(request), options);
  if (!reply) co_return reply.error();  // no reply: nothing is logged
  // The base URL is the endpoint without the path and only shows up in the line for an unexpected
  // status.
  auto outcome = interpret_authorize_reply(reply->status, reply->body, endpoints::cloud_api);
  if (!outcome) log::report(outcome.error());
  co_return outcome;
}

boost::asio::awaitable<Result<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
  const auto reply = co_await send_authenticated(http::verb::get, DEVICE_PROGRAMS_PATH, config_, std::nullopt);
  // A missing reply becomes the same generic error as an unexpected status. Unlike the other two
  // calls, every failure of this one is therefore logged.
  auto outcome = reply ? interpret_device_programs_reply(reply->status, reply->body) : device_programs_unhandled();
  if (!outcome) log::report(outcome.error());
  co_return outcome;
}

boost::asio::awaitable<Status> AgentApi::notify_relay_changes_completed() const {
  const auto reply = co_await send_authenticated(http::verb::post, RELAY_CHANGES_COMPLETED_PATH, config_, std::nullopt);
  if (!reply) co_return reply.error();
  // Only 200 counts as done. Any other status, even 204, becomes an error that carries the status,
  // and it is logged before it is returned.
  if (reply->status != 200) {
    Error refused{coded_message(ErrorCode::UnhandledAuthenticationError), reply->status};
    log::report(refused);
    co_return refused;
  }
  log::info("Informed cloud that the latest relay configuration requests have been met.");
  co_return Ok{};
}

}  // namespace agent::cloud
