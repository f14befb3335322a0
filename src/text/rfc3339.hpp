#pragma once
// RFC 3339 date and time texts, e.g. 2024-05-01T12:00:01.5+02:00.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace agent::text {

// The instant the text names, honouring its offset; digits below the microsecond are cut
// off (towards the past). None when the text is not RFC 3339.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339(std::string_view text);

// The instant in UTC with the offset written "+00:00" and as many fraction digits as it needs:
// none, 3 or 6 (2024-05-01T12:00:01.500+00:00).
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::microseconds> instant);

}  // namespace agent::text
