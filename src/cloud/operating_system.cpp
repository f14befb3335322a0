/*
 * Reads the kernel's type name and maps it to the name the cloud expects. The process ends when
 * the type cannot be read or is not supported.
 */
#include "cloud/operating_system.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace agent::cloud {

Result<std::string> operating_system_name_for(std::string_view os_type) {
  if (os_type == "Linux") return std::string("linux");
  if (os_type == "Windows") return std::string("windows");
  return Error{fmt::format("{} - {} You had {}.", error_code(ErrorCode::IncompatibleOperatingSystem),
                             error_text(ErrorCode::IncompatibleOperatingSystem), os_type)};
}

std::string get_operating_system_name() {
  std::ifstream file("/proc/sys/kernel/ostype");
  std::string os_type(std::istreambuf_iterator<char>(file), {});
  // One trailing newline is stripped, so "Linux\n" matches "Linux". Any other whitespace stays and
  // makes the type unsupported.
  if (!os_type.empty() && os_type.back() == '\n') os_type.pop_back();
  if (!file || os_type.empty()) fatal_error(coded_message(ErrorCode::OperatingSystemUndetected));
  auto name = operating_system_name_for(os_type);
  if (!name) fatal_error(name.error().message);
  return std::move(*name);
}

}  // namespace agent::cloud
