#pragma once
// The agent's start-up sequence and its runtime.

namespace startup {

// Creates the multi-threaded runtime, runs the start-up sequence on it while the calling
// thread waits, then keeps the calling thread asleep for ever.
[[noreturn]] void start_main_runtime();

}  // namespace startup
