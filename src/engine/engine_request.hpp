#pragma once
// A request to the local container engine, and the bounds every request keeps.
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "net/http_message.hpp"

namespace agent::engine {

// Bound of every request to the engine (for a streamed answer, of its head and of each silence).
inline constexpr std::chrono::seconds ENGINE_REQUEST_TIMEOUT{120};
// Largest answer body read whole.
inline constexpr std::size_t ENGINE_BODY_LIMIT = 64 * 1024 * 1024;

struct EngineRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;  // origin-form, e.g. "/v1.53/containers/json?all=true"
  net::Headers headers;
  std::optional<std::string> body;
  // The answer is a stream that lasts as long as the engine works (an image pull's progress):
  // the time-out bounds the head and then each silence between two pieces of the body, not
  // the whole answer.
  bool streamed_answer = false;
};

}  // namespace agent::engine
