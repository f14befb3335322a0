// The cloud's answers to a build log line and to the failed status: the status from the first
// byte, whether the line reported a failure from the second, the body after them.
#include "cloud/build_log_codec.hpp"
#include "fuzz_check.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned status = fuzz::status_from(data[0]);
  const bool is_error = data[1] & 1;
  const std::string_view body = fuzz::as_text(data + 2, size - 2);

  const auto reply = cloud::interpret_build_log_reply(status, body, "a line", is_error);
  // Only an accepted failure line asks for the failed status.
  FUZZ_CHECK(!reply.mark_failed || (status == 200 && is_error));
  (void)cloud::interpret_build_failed_reply(status, body);
  return 0;
}
