#pragma once
#include <string>

namespace agent::capabilities {

// "base+" followed by the capabilities joined with "+".
std::string variant_label();
// The capabilities joined with ",", as the version command prints them.
std::string capability_list();

}  // namespace agent::capabilities
