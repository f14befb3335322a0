/*
 * Checks that channel_error builds, for each variant, a message made of a fixed prefix and the
 * given text, and keeps the text as the error's detail. It also checks that debug_form prints the
 * variant name with the text quoted and escaped.
 */
#include <gtest/gtest.h>

#include "channels/channel_errors.hpp"

using agent::channels::channel_error;
using agent::channels::ChannelProviderErr;
using agent::channels::debug_form;

TEST(ChannelErrors, TextAndDebugForms) {
  struct Case {
    ChannelProviderErr variant;
    const char* text;
    const char* message;
    const char* debug;
  };
  // In the last case the message keeps quotes, backslashes and control characters as they are,
  // while the debug form escapes every one of them.
  const Case cases[] = {
      {ChannelProviderErr::WebSocketConnErr, "refused", "WebSocket connection failed: refused",
       "WebSocketConnErr(\"refused\")"},
      {ChannelProviderErr::UnknownWebSocketTypeReturned, "other", "Unknown type of web socket returned: other",
       "UnknownWebSocketTypeReturned(\"other\")"},
      {ChannelProviderErr::CannotSendMsgErr, "broken pipe", "Cannot send message: broken pipe",
       "CannotSendMsgErr(\"broken pipe\")"},
      {ChannelProviderErr::NoChannelFound, "p-1", "No channel found for the given parameter: p-1",
       "NoChannelFound(\"p-1\")"},
      {ChannelProviderErr::NoGrants, "No channel grants found.", "No channel grants: No channel grants found.",
       "NoGrants(\"No channel grants found.\")"},
      {ChannelProviderErr::CannotSendMsgErr, "a \"quoted\"\\ line\n\r\t", "Cannot send message: a \"quoted\"\\ line\n\r\t",
       "CannotSendMsgErr(\"a \\\"quoted\\\"\\\\ line\\n\\r\\t\")"},
  };
  // Every case checks three things: the message, the detail and the debug form.
  for (const Case& c : cases) {
    const auto error = channel_error(c.variant, c.text);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.detail, c.text);
    EXPECT_EQ(debug_form(error), c.debug);
  }
}
