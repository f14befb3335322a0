#pragma once
#include <array>
#include <string>
#include <string_view>

namespace agent {

inline constexpr std::string_view AGENT_VERSION = "1.0.26";
inline constexpr std::array<std::string_view, 1> CAPABILITIES = {"quellmoor"};
// Processor architecture reported to the cloud; fixed for this build.
inline constexpr std::string_view ARCHITECTURE = "arm64";

// Environment variable that sets the log threshold.
inline constexpr const char* LOG_FILTER_LEVEL = "LOG_FILTER_LEVEL";

}  // namespace agent
