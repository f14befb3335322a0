// The container registry service's answer to the authorization call (the status from the
// first byte, the body after it), and the token it carries.
#include "deploy/ecr.hpp"
#include "deploy/image_credentials.hpp"
#include "fuzz_check.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned status = fuzz::status_from(data[0]);
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  (void)deploy::is_transient_failure(status, body);
  const auto token = deploy::interpret_authorization_reply(status, body);
  if (token) (void)deploy::decode_authorization_token(*token);
  // A token taken from anywhere, too.
  (void)deploy::decode_authorization_token(body);
  return 0;
}
