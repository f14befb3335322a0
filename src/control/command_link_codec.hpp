#pragma once
// The command link's wire forms: message envelopes in, acknowledgements out, and the
// consumer URL of each connection.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/log_line.hpp"
#include "core/result.hpp"

namespace agent::control {

inline constexpr std::size_t SUBSCRIPTION_SUFFIX_LENGTH = 10;

// One text frame: {"payload":..,"messageId":..} (other members ignored) or the array
// [payload, messageId]; both members strings.
struct MessageEnvelope {
  std::string payload;  // the command text in standard base64
  std::string message_id;

  // The command text: the payload decoded from padded, canonical base64, then checked as
  // UTF-8. Fails with "Message envelope base64 decode error: {}" or "Could not convert
  // decoded bytes to utf8: {}".
  Result<std::string> decode_payload() const;
};

Result<MessageEnvelope> decode_message_envelope(std::string_view frame);

struct CommandFrame {
  std::string command_text;
  std::string message_id;
};

// The command carried by a text frame, or why there is none, to log at info level ("Unable to
// decode JSON", or "Error: {}" with decode_payload's text).
Result<CommandFrame> read_command_frame(std::string_view frame);

// {"ack":true,"messageId":"..."}, compact.
std::string encode_acknowledgement(std::string_view message_id);

// Whether a command text is acknowledged after it ran: it is JSON with a string `type`
// other than "request:remove-program" (known to a handler or not).
bool should_acknowledge(std::string_view command_text);

// Ten characters, each drawn uniformly from A-Z, a-z and 0-9 by a generator of the calling
// thread; a new draw on every call.
std::string random_subscription_suffix();

// "{base}/{channel}/{suffix}?subscriptionType=Key_Shared&receiverQueueSize=50&token={token}"
// with the query values form-encoded; the channel is the topic path, taken as it is.
std::string consumer_url(std::string_view base, std::string_view channel, std::string_view suffix,
                         std::string_view token);

}  // namespace agent::control
