// The cloud's answer to the authentication: the status from the first byte, the body after it.
#include "cloud/authorize_codec.hpp"
#include "fuzz_check.hpp"
#include "net/url.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned status = fuzz::status_from(data[0]);
  const std::string_view body = fuzz::as_text(data + 1, size - 1);

  const auto reply = cloud::interpret_authorize_reply(status, body, "https://api.example.test");
  const auto decoded = cloud::decode_authorize_response(body);
  FUZZ_CHECK(reply.ok() == (status == 200 && decoded.ok()));
  (void)cloud::decode_authorize_error(body);
  (void)cloud::unauthorized_message(body);
  if (!reply || !reply->terminal_tunnel) return 0;

  // The tunnel's broker addresses come from the cloud: each one is read as a URL.
  for (const auto& url : {reply->terminal_tunnel->consume_ws_url, reply->terminal_tunnel->produce_ws_url}) {
    if (url) (void)net::parse_url(*url);
  }
  return 0;
}
