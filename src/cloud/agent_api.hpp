#pragma once
// The cloud REST client: the agent's configuration plus one HTTP call per operation.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/authorize_codec.hpp"
#include "cloud/device_programs.hpp"
#include "config/agent_config.hpp"
#include "net/http_client.hpp"

namespace agent::cloud {

// The cloud's REST calls are bounded as a whole, so that no caller waits for ever on a peer
// that accepts the connection and never answers.
inline constexpr auto CLOUD_CALL_TIMEOUT = std::chrono::seconds(30);

class AgentApi {
 public:
  explicit AgentApi(config::AgentConfig config) : config_(std::move(config)) {}

  // The authenticate request. A reply that refuses or can't be read is logged here; a call
  // that got no reply is not.
  boost::asio::awaitable<Result<AuthorizeResponse>> authorize() const;
  // The programs assigned to this device; every failure is logged here.
  boost::asio::awaitable<Result<std::vector<DeviceProgram>>> get_device_programs() const;
  // Tells the cloud that the WireGuard configuration it handed out is in place. A refusal is
  // logged here; a call that got no reply is not.
  boost::asio::awaitable<Status> notify_relay_changes_completed() const;

  const config::AgentConfig& config() const { return config_; }

 private:
  config::AgentConfig config_;
};

// "Content-Type" and "Accept" application/json, then "Agent-Id" and "Agent-Secret".
net::Headers authenticated_headers(const config::AgentConfig& config);
// The cloud API endpoint followed by the path.
std::string cloud_url(std::string_view path);
// A call that carries the agent's identity: same-origin redirects only, bounded as a whole.
boost::asio::awaitable<Result<net::HttpResponse>> send_authenticated(boost::beast::http::verb method,
                                                                     std::string_view path, const config::AgentConfig& config,
                                                                     std::optional<std::string> body);

}  // namespace agent::cloud
