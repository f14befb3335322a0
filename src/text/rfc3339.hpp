#pragma once
// RFC 3339 date and time texts, e.g. 2024-05-01T12:00:01.5+02:00.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::text {

// An instant to the nanosecond over the whole range of RFC 3339 years, which a 64-bit count of
// nanoseconds does not cover.
struct PreciseInstant {
  std::chrono::sys_seconds seconds;  // whole seconds since the Unix epoch, towards the past
  std::uint32_t nanoseconds = 0;     // 0 to 999,999,999 after them

  auto operator<=>(const PreciseInstant&) const = default;
};

// The instant the text names, honouring its offset; digits below the nanosecond are cut off.
// None when the text is not RFC 3339.
std::optional<PreciseInstant> parse_rfc3339_precise(std::string_view text);
// As above, cut off to the microsecond (towards the past).
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339(std::string_view text);

// The instant in UTC with the offset written "+00:00" and as many fraction digits as it needs:
// none, 3 or 6 (2024-05-01T12:00:01.500+00:00).
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::microseconds> instant);

}  // namespace agent::text
