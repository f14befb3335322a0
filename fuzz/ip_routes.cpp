// The ip tool's route list, turned into the local state the cloud receives.
#include "cloud/local_state.hpp"
#include "fuzz_check.hpp"
#include "json/strict.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto routes = cloud::decode_ip_routes(fuzz::as_text(data, size));
  if (!routes) return 0;
  const std::size_t count = routes->size();
  const auto state = cloud::local_state_from_routes(std::move(*routes));
  FUZZ_CHECK(state.local_route_table.size() == count);
  FUZZ_CHECK(json::parse_strict(cloud::encode_local_state(state)).ok());
  return 0;
}
