/*
 * Tests `form_urlencode`: letters, digits and `*-._` stay as they are, a space becomes `+`, and
 * every other byte, `~` and UTF-8 bytes included, becomes `%` plus two uppercase hex digits.
 */
#include <gtest/gtest.h>

#include "text/url.hpp"

using agent::text::form_urlencode;

TEST(FormUrlencode, KeepsOnlyTheUnreservedFormCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Key_Shared", "Key_Shared"},
      {"busybox:latest", "busybox%3Alatest"},
      {"x@sha256:ab+/", "x%40sha256%3Aab%2B%2F"},
      {"50", "50"},
      {"ab+cd/ef==", "ab%2Bcd%2Fef%3D%3D"},
      {"a b", "a+b"},
      {"*-._~", "*-._%7E"},
      {"&?#%", "%26%3F%23%25"},
      {"\xc3\xa9\x01", "%C3%A9%01"},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(form_urlencode(value), encoded) << value;
}
