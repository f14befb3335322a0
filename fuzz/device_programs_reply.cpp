// The cloud's list of the device's programs: the status from the first byte, the body after it.
#include "cloud/device_programs.hpp"
#include "fuzz_check.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned status = fuzz::status_from(data[0]);
  const std::string_view body = fuzz::as_text(data + 1, size - 1);

  const auto reply = cloud::interpret_device_programs_reply(status, body);
  const auto decoded = cloud::decode_device_programs_response(body);
  FUZZ_CHECK(reply.ok() == (status == 200 && decoded.ok()));
  if (reply) FUZZ_CHECK(*reply == *decoded);
  return 0;
}
