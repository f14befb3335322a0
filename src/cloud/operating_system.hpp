#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::cloud {

// "Linux" gives "linux", "Windows" gives "windows"; any other type fails with the fatal
// message "PLV-E10004 - {text} You had {type}.".
Result<std::string> operating_system_name_for(std::string_view os_type);

// The name for the running kernel's type (/proc/sys/kernel/ostype). Ends the process on an
// unsupported type, or with PLV-E10005 when the type can't be read.
std::string get_operating_system_name();

}  // namespace agent::cloud
