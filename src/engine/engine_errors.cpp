/*
 * Builds the engine's errors, each with a fixed prefix. engine_refusal attaches a status and keeps
 * the engine's own message in detail, so callers can read it without the prefix.
 */
#include "engine/engine_errors.hpp"

#include <fmt/format.h>

namespace agent::engine {

Error engine_refusal(unsigned status, std::string engine_message) {
  Error error{fmt::format("Engine responded with status code {}: {}", status, engine_message), status};
  error.detail = std::move(engine_message);
  return error;
}

Error engine_io_error(const std::string& text) { return Error{fmt::format("I/O error: {}", text)}; }

Error engine_json_error(const std::string& text) { return Error{fmt::format("JSON error: {}", text)}; }

Error pull_stream_error(const std::string& message) { return Error{fmt::format("Pull stream error: {}", message)}; }

Error engine_unreachable(const std::string& text) { return Error{fmt::format("Engine request failed: {}", text)}; }

}  // namespace agent::engine
