// The cloud's grants of program log channels: the status from the first byte, the body after it.
#include "channels/channel_grants.hpp"
#include "fuzz_check.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  net::HttpResponse reply;
  reply.status = fuzz::status_from(data[0]);
  reply.body.assign(fuzz::as_text(data + 1, size - 1));
  const auto grants = channels::interpret_grants_reply(reply);
  const auto decoded = channels::decode_channel_grants(reply.body);
  FUZZ_CHECK(grants.has_value() == (reply.status >= 200 && reply.status <= 299 && decoded.ok()));
  if (grants) FUZZ_CHECK(*grants == *decoded);
  return 0;
}
