#pragma once
// What every fuzz target shares: inputs as text, and a property check that fails loudly, so
// libFuzzer keeps the input that broke it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdio.h>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      ::dprintf(::agent::fuzz::report_fd(), "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                #condition);                                                                    \
      std::abort();                                                                             \
    }                                                                                           \
  } while (false)

namespace agent::fuzz {

// Where a failed property is reported: standard error as it was when the fuzzer started.
int report_fd();

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An HTTP status drawn from the input's first byte, so that one input reaches every branch of
// a reply's interpretation: the common statuses more often than the rest.
inline unsigned status_from(std::uint8_t byte) {
  constexpr unsigned common[] = {200, 201, 204, 304, 400, 401, 403, 404, 409, 500, 502, 503};
  if (byte < 2 * std::size(common)) return common[byte % std::size(common)];
  return 100 + byte * 2;
}

}  // namespace agent::fuzz
