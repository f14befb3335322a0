#pragma once
// The `data` of the start, stop and remove commands: {"programId": "..."} (other members
// ignored) or ["..."]; an argument that could not be read is an error already.
#include <boost/json/value.hpp>

#include <string>

#include "core/result.hpp"

namespace agent::control {

Result<std::string> read_program_id(const Result<boost::json::value>& data);

}  // namespace agent::control
