/*
 * Parses RFC 3339 texts by moving one position through them field by field: digits() reads a
 * fixed-width number and expect() one allowed separator, and each leaves the position alone on
 * failure. The shape is checked first and the ranges of the date and time only at the end; then
 * the offset is subtracted to reach UTC. parse_rfc3339 cuts the precise result to microseconds,
 * and format_rfc3339_utc writes such an instant back.
 */
#include "text/rfc3339.hpp"

#include <fmt/format.h>

namespace agent::text {
namespace {

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Checked before any read, so a short text fails without reading past its end.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view one_of) {
  if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<PreciseInstant> parse_rfc3339_precise(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, "-")) return std::nullopt;
  const auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, "-")) return std::nullopt;
  const auto d = digits(text, pos, 2);
  // The date and time may be separated by "T", "t" or a space.
  if (!d || !expect(text, pos, "Tt ")) return std::nullopt;
  const auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ":")) return std::nullopt;
  const auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ":")) return std::nullopt;
  const auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;

  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    int kept = 0;
    // Digits past the ninth are consumed but dropped: ".1234567891" keeps 123456789.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    // A dot with no digits after it is refused.
    if (pos == first) return std::nullopt;
    // Scales to nanoseconds: ".5" reads 5, then becomes 500,000,000.
    for (; kept < 9; ++kept) nanos *= 10;
  }

  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ":")) return std::nullopt;
    const auto om = digits(text, pos, 2);
    // The offset's ranges are checked here, so "+24:00" fails.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // For example, "-05:30" gives -330 minutes.
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  // Any text left after the offset makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  // date.ok() also checks the day against the month and leap years, so 2023-02-30 fails.
  const year_month_day date{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  // A leap second (60) is accepted and counted as the next second's start, as most readers do.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const sys_seconds local = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
  // Subtracting the offset reaches UTC: 12:00:00+02:00 becomes 10:00:00.
  return PreciseInstant{local - minutes{offset_minutes}, nanos};
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339(std::string_view text) {
  const auto instant = parse_rfc3339_precise(text);
  if (!instant) return std::nullopt;
  // seconds is floored and nanoseconds added forward, so dividing by 1000 cuts towards the past
  // for years before 1970 too.
  return instant->seconds + std::chrono::microseconds(instant->nanoseconds / 1000);
}

}  // namespace agent::text

namespace agent::text {

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::microseconds> instant) {
  using namespace std::chrono;
  // Flooring to days keeps the time of day between 0 and 24 h for instants before the epoch.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{floor<microseconds>(instant - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                                unsigned(date.day()), time.hours().count(), time.minutes().count(),
                                time.seconds().count());
  const auto micros = time.subseconds().count();
  // Six digits only when the microseconds need them: 1,500 µs gives ".001500", 500,000 µs gives
  // ".500", and 0 gives no fraction.
  if (micros % 1000 != 0) {
    out += fmt::format(".{:06}", micros);
  } else if (micros != 0) {
    out += fmt::format(".{:03}", micros / 1000);
  }
  return out + "+00:00";
}

}  // namespace agent::text
