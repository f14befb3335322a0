// A pull's progress stream from the engine: JSON records separated by white space.
#include "engine/docker_records.hpp"
#include "fuzz_check.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)engine::check_pull_stream(fuzz::as_text(data, size));
  return 0;
}
