// The engine's container list and the lookups made on it, and an engine error reply (the
// status from the first byte, the body after it).
#include "engine/docker_records.hpp"
#include "fuzz_check.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  (void)engine::engine_reply_error(fuzz::status_from(data[0]), body);

  const auto containers = engine::decode_container_list(body);
  if (!containers) return 0;
  const auto statuses = engine::program_statuses(*containers);
  FUZZ_CHECK(statuses.size() <= containers->size());
  for (const auto& [name, status] : statuses) {
    FUZZ_CHECK(name == status.name);
    (void)engine::find_by_name(*containers, name);
  }
  return 0;
}
