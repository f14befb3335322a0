#pragma once
#include <string>

namespace agent::os {

// The system's description of an errno value with its number, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace agent::os
