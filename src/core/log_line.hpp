#pragma once
// Log records that pure code decides and its caller writes, so that the reply of a call can
// be interpreted without any I/O and tested line for line.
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

}  // namespace agent::log
