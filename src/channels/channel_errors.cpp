/*
 * Builds a channel failure from a variant and its text, and prints one back in a quoted debug
 * form; each variant's name and message pattern come from one switch.
 */
#include "channels/channel_errors.hpp"

#include <fmt/format.h>

namespace agent::channels {
namespace {

struct VariantText {
  std::string_view name;
  std::string_view format;
};

constexpr VariantText variant_text(ChannelProviderErr variant) {
  switch (variant) {
    case ChannelProviderErr::WebSocketConnErr:
      return {"WebSocketConnErr", "WebSocket connection failed: {}"};
    case ChannelProviderErr::UnknownWebSocketTypeReturned:
      return {"UnknownWebSocketTypeReturned", "Unknown type of web socket returned: {}"};
    case ChannelProviderErr::CannotSendMsgErr:
      return {"CannotSendMsgErr", "Cannot send message: {}"};
    case ChannelProviderErr::NoChannelFound:
      return {"NoChannelFound", "No channel found for the given parameter: {}"};
    case ChannelProviderErr::NoGrants:
      return {"NoGrants", "No channel grants: {}"};
  }
  // Reached only by a value outside the enumerators; the text then stands alone as the message.
  return {"ChannelProviderErr", "{}"};
}

}  // namespace

Error channel_error(ChannelProviderErr variant, std::string text) {
  const VariantText names = variant_text(variant);
  Error error;
  // The pattern is chosen at run time, hence fmt::runtime. The text goes in as an argument, so
  // braces inside it are printed rather than read as fields.
  error.message = fmt::format(fmt::runtime(names.format), text);
  error.detail = std::move(text);
  error.kind = names.name;
  return error;
}

std::string debug_form(const Error& error) {
  std::string out(error.kind);
  out += "(\"";
  for (const char c : error.detail) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other control bytes pass unescaped; a detail of a"b prints as NoGrants("a\"b").
      default: out += c;
    }
  }
  out += "\")";
  return out;
}

}  // namespace agent::channels
