#pragma once
// The container engine's error: what every engine operation and image pull returns.
// A non-success answer of the engine (status and the engine's message) is told apart from
// the failures that produced no usable answer. fmt prints the display text with "{}" and
// the debug text with "{:?}".
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/result.hpp"

namespace agent::engine {


class EngineError {
 public:
  enum class Kind : std::uint8_t {
    Server,     // the engine answered with a non-success status
    Io,         // a socket failure, or an answer that is not valid HTTP
    Json,       // a JSON text could not be written or read
    Stream,     // a pull's progress stream reported an error
    Transport,  // the request got no answer (connect failure, time-out, broken reply)
  };
  enum class IoKind : std::uint8_t { InvalidData, WriteZero, Os };

  static EngineError server(std::uint16_t status, std::string message);
  static EngineError io(IoKind kind, std::string text);
  static EngineError json(std::string text);
  static EngineError stream(std::string message);
  static EngineError transport(std::string text);

  Kind kind() const { return kind_; }
  // Server errors only; 0 otherwise.
  std::uint16_t status() const { return status_; }
  // Io errors only.
  IoKind io_kind() const { return io_kind_; }
  // The engine's message, the I/O or JSON text, or the stream's error message.
  const std::string& message() const { return message_; }

  // e.g. "Engine responded with status code 404: No such container: prog-1"
  std::string display() const;
  // e.g. Server { status: 404, message: "No such container: prog-1" }
  std::string debug() const;

 private:
  EngineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  IoKind io_kind_ = IoKind::Os;
  std::string message_;
};

// A value or an EngineError.
template <typename T>
using EngineResult = BasicResult<T, EngineError>;

}  // namespace agent::engine

template <>
struct fmt::formatter<agent::engine::EngineError> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an engine error");
    return it;
  }
  auto format(const agent::engine::EngineError& error, fmt::format_context& ctx) const {
    const std::string text = debug ? error.debug() : error.display();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
