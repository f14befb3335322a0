#pragma once
// The `data` of the start, stop and remove commands: {"programId": "..."} (other members
// ignored) or ["..."].
#include <boost/json/value.hpp>

#include <string>

#include "core/result.hpp"

namespace agent::control {

Result<std::string> read_program_id(const boost::json::value& data);

}  // namespace agent::control
