/*
 * Joins the CAPABILITIES array into two texts: a "base+"-prefixed label joined by "+", and a
 * comma-separated list.
 */
#include "core/capabilities.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/constants.hpp"

namespace agent::capabilities {

std::string variant_label() { return fmt::format("base+{}", fmt::join(CAPABILITIES, "+")); }

std::string capability_list() { return fmt::format("{}", fmt::join(CAPABILITIES, ",")); }

}  // namespace agent::capabilities
