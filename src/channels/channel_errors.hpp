#pragma once
// The channel manager's failures. Each is an agent::Error whose `kind` names the variant,
// whose `detail` is the one text it carries, and whose `message` is its text form.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::channels {

enum class ChannelProviderErr {
  WebSocketConnErr,              // "WebSocket connection failed: {}"
  UnknownWebSocketTypeReturned,  // "Unknown type of web socket returned: {}"
  CannotSendMsgErr,              // "Cannot send message: {}"
  NoChannelFound,                // "No channel found for the given parameter: {}"
  NoGrants,                      // "No channel grants: {}"
};

Error channel_error(ChannelProviderErr variant, std::string text);

// The debug form: the variant's name and the carried text quoted, e.g.
// NoChannelFound("p-1"); a quote or backslash is escaped, line breaks and tabs as \n, \r, \t.
std::string debug_form(const Error& error);

}  // namespace agent::channels
