#pragma once
// The log record: one WebSocket text frame per shipped log line,
// {"payload":"<base64 of {"body":..,"createdAt":<nanoseconds>}>"}.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::channels {

// "program-log-channel-{id}": the channel of a program's logs.
std::string program_channel_name(std::string_view program_id);

// The frame text of one record; none when `time` is not RFC 3339. `createdAt` is null when
// the instant does not fit a signed 64-bit count of nanoseconds.
std::optional<std::string> create_payload(std::string_view text, std::string_view time);

// One line of a batch: its ready frame, the log text it carries and the line's time.
struct BatchLine {
  std::string frame;
  std::string text;
  std::string time;
};
using Batch = std::vector<BatchLine>;

}  // namespace agent::channels
