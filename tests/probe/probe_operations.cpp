/*
 * Holds the single registry of operations that every operation group fills.
 */
#include "probe_operations.hpp"

namespace probe {

// A function-local static is built on first use, so it exists before any other file's static
// Register adds to it, whatever the initialization order.
std::map<std::string, Operation>& operations() {
  static std::map<std::string, Operation> all;
  return all;
}

}  // namespace probe
