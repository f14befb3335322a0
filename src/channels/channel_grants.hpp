#pragma once
// The program log channels the cloud grants this device, and the client that asks for them.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace agent::channels {

inline constexpr std::string_view CHANNEL_GRANTS_PATH = "/agent/authenticated/web-socket-channels";
// The only kind of channel the manager opens.
inline constexpr std::string_view PROGRAM_LOG_CHANNEL_TYPE = "program-log-channel";

struct ChannelType {
  std::string type;
  std::string program_id;
  bool operator==(const ChannelType&) const = default;
};

struct ChannelGrant {
  std::string url;           // ws:// or wss://, used as it is
  std::string channel_name;  // "program-log-channel-{program id}"
  ChannelType channel_type;
  bool operator==(const ChannelGrant&) const = default;
};

using ChannelGrants = std::vector<ChannelGrant>;

// The grants reply body: a JSON array of {"url", "channelName", "channelType": {"type",
// "programId"}}, every field a required string, unknown keys skipped. One bad element fails
// the whole body.
Result<ChannelGrants> decode_channel_grants(std::string_view body);

// What one grants reply means: the grants, or none with the error line already logged.
std::optional<ChannelGrants> interpret_grants_reply(const net::HttpResponse& reply);

// Where the channel manager's grants come from.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The current grants (possibly none granted), or none when the call failed; a failure is
  // logged inside, never raised.
  virtual boost::asio::awaitable<std::optional<ChannelGrants>> get_channel_grants() = 0;
};

// The REST implementation. The identity is read once, when the client is built.
class ChannelApiClient final : public ChannelApiProvider {
 public:
  explicit ChannelApiClient(const config::AgentConfig& config);
  boost::asio::awaitable<std::optional<ChannelGrants>> get_channel_grants() override;

 private:
  std::string agent_id_;
  std::string agent_secret_;
};

}  // namespace agent::channels
