/*
 * Encodes in one pass, deciding each byte on its own, so the output grows by at most three bytes
 * per input byte.
 */
#include "text/url.hpp"

namespace agent::text {

std::string form_urlencode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '*' || byte == '-' || byte == '.' || byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first: "/" (0x2F) becomes "%2F".
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace agent::text
