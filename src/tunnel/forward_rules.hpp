#pragma once
// What a forwarded request sends and what its answer keeps: pure rules, no I/O.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/messages.hpp"

namespace agent::tunnel {

// Longest producer envelope that is published; a longer answer is replaced by a 502.
inline constexpr std::size_t RESPONSE_SIZE_LIMIT = 30 * 1024 * 1024;

// The longest answer body that can still fit RESPONSE_SIZE_LIMIT: the body is base64 inside the
// JSON of the answer, which is base64 again inside the envelope, so about nine sixteenths of it.
// Reading a body stops beyond this length.
std::size_t forward_body_limit();
// Queued messages above this size get an info line when written.
inline constexpr std::size_t LARGE_MESSAGE_BYTES = 1'000'000;
inline constexpr std::size_t RECEIPT_LOG_BYTES = 120;

// forward_url without its trailing "/" characters, immediately followed by path.
std::string target_url(std::string_view forward_url, std::string_view path);
// The method upper-cased, or none when it is not an HTTP token (empty included).
std::optional<std::string> request_method(std::string_view method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request headers to send: every entry but Host, Connection, Keep-Alive and
// Transfer-Encoding (any letter case), names and values as received. Fails when a name is
// not a token or a value holds a control character other than tab, so nothing can be
// smuggled into the request head.
Result<HeaderList> forwarded_request_headers(const std::map<std::string, std::string>& headers);

// The answer of the target without its body, which stays raw until wrap_response_for_pulsar():
// headers whose values are visible ASCII or tab only, names in lower case; `headers` keeps the
// last value of a name, `header_pairs` every header, names in the order of their first appearance
// and each name's values in arrival order.
TunnelResponse forwarded_response(std::string request_id, unsigned status, const HeaderList& headers);
// An answer made by the agent: no headers, no header_pairs, no body.
TunnelResponse agent_reply(std::string request_id, std::uint16_t status);

// A connection error's text with `url` (which holds the agent id and, in its query, a token)
// named "the broker" instead, for the connect-failure lines.
std::string without_url(std::string message, std::string_view url);

// "{size} bytes, {size / 1 MiB with one decimal}MB" for the large-message line.
std::string describe_large_message(std::size_t size);
// At most the first RECEIPT_LOG_BYTES bytes, cut back to a whole UTF-8 character.
std::string_view receipt_excerpt(std::string_view receipt);

}  // namespace agent::tunnel
