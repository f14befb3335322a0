#pragma once
// The container engine's failures as the agent's common Error. A refusal of the engine
// (a non-success status and its message) is told apart from the failures that produced no
// usable answer by its status, which is 0 for those.
#include <string>

#include "core/result.hpp"

namespace agent::engine {

// "Engine responded with status code {status}: {engine_message}"
Error engine_refusal(unsigned status, std::string engine_message);
// "I/O error: {text}": a socket failure, or an answer that is not valid HTTP.
Error engine_io_error(const std::string& text);
// "JSON error: {text}": a JSON text could not be written or read.
Error engine_json_error(const std::string& text);
// "Pull stream error: {message}": a pull's progress stream reported an error.
Error pull_stream_error(const std::string& message);
// "Engine request failed: {text}": the request got no answer.
Error engine_unreachable(const std::string& text);

}  // namespace agent::engine
