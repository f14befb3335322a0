#pragma once
// Log records that pure code decides and its caller writes, so that the reply of a call can
// be interpreted without any I/O and tested line for line.
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.hpp"

namespace agent::log {

struct Line {
  Level level;
  std::string message;

  void write() const { log(level, "{}", message); }
  bool operator==(const Line&) const = default;
};

// A value, or none; and the line to write about it, when there is one.
template <typename T>
struct Logged {
  std::optional<T> value;
  std::optional<Line> line;

  void write_line() const {
    if (line) line->write();
  }
};

}  // namespace agent::log
