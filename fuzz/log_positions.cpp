// A program's log positions file; what decodes encodes to a text that decodes the same.
#include "fuzz_check.hpp"
#include "positions/log_positions.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto positions = positions::decode_log_positions(fuzz::as_text(data, size));
  if (!positions) return 0;
  const auto again = positions::decode_log_positions(positions::encode_log_positions(*positions));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->refresh_tailing == positions->refresh_tailing);
  FUZZ_CHECK(again->last_position.size() == positions->last_position.size());
  for (const auto& [program, position] : positions->last_position) {
    FUZZ_CHECK(again->get_timestamp(program) == position.timestamp);
  }
  return 0;
}
