#pragma once
// The agent's start-up sequence and its runtime.

namespace startup {

// Creates the runtime and runs it on the calling thread for ever: first the start-up sequence,
// then the tasks it started.
[[noreturn]] void start_main_runtime();

}  // namespace startup
