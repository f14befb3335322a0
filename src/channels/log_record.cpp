/*
 * Builds the text frame for one log record: the RFC 3339 time becomes a signed 64-bit nanosecond
 * count, which goes with the text into a JSON record, and that record's JSON text is
 * base64-encoded into the "payload" field of an outer object.
 */
#include "channels/log_record.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "json/strict.hpp"
#include "text/base64.hpp"
#include "text/rfc3339.hpp"

namespace agent::channels {
namespace bj = boost::json;
namespace {

std::optional<std::int64_t> nanoseconds_since_epoch(const text::PreciseInstant& instant) {
  // Computed in 128 bits so that a seconds count too large for 64-bit nanoseconds cannot wrap
  // before the range check; for example, 2 seconds and 5 nanoseconds give 2000000005.
  const __int128 total = static_cast<__int128>(instant.seconds.time_since_epoch().count()) * 1'000'000'000 +
                         instant.nanoseconds;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(total);
}

}  // namespace

std::string program_channel_name(std::string_view program_id) {
  return fmt::format("program-log-channel-{}", program_id);
}

std::optional<std::string> create_payload(std::string_view text, std::string_view time) {
  const auto instant = text::parse_rfc3339_precise(time);
  if (!instant) return std::nullopt;
  bj::object record;
  record.emplace("body", bj::string_view(text.data(), text.size()));
  if (const auto nanos = nanoseconds_since_epoch(*instant)) {
    record.emplace("createdAt", *nanos);
  } else {
    record.emplace("createdAt", nullptr);
  }
  bj::object frame;
  frame.emplace("payload", text::base64_encode(json::to_text(record)));
  return json::to_text(frame);
}

}  // namespace agent::channels
