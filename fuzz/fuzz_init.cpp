// Every message a decoder logs is formatted; with -close_fd_mask=2 the lines go nowhere, and a
// failed property still reaches the fuzzer's output through a copy of the original stderr.
#include <unistd.h>

#include "core/logger.hpp"
#include "fuzz_check.hpp"

namespace agent::fuzz {
namespace {
int g_report_fd = STDERR_FILENO;
}
int report_fd() { return g_report_fd; }
}  // namespace agent::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer closes stderr after this call.
  if (const int copy = ::dup(STDERR_FILENO); copy >= 0) agent::fuzz::g_report_fd = copy;
  agent::log::set_threshold(agent::log::Level::Trace);
  return 0;
}
