// The engine's whole answer to a hand-written pull: status line, headers, chunked body and
// progress records; and a chunked body on its own.
#include "engine/raw_pull_response.hpp"
#include "fuzz_check.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  (void)engine::handle_pull_response("registry.example.test/app:1", bytes);
  if (const auto body = engine::decode_chunked_response(bytes)) FUZZ_CHECK(body->size() <= bytes.size());
  return 0;
}
