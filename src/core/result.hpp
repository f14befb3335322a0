#pragma once
// The one way to fail across modules: Result<T> holds a value or an Error, and the Error
// carries the text that a log line shows.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/logger.hpp"

namespace agent {

struct Error {
  // The whole text, as a log line shows it.
  std::string message;
  // When a peer answered with a refusal: its status code (HTTP or the engine's), else 0.
  unsigned status = 0;
  // The part of `message` that came from elsewhere (a peer's own words, a client's
  // description), where a caller shows it on its own.
  std::string detail;
  // Where a module tells its errors apart by name (a variant of its own), that name.
  std::string_view kind;
  // How loud a caller that only reports the error should log it.
  log::Level level = log::Level::Error;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  // A failure; lets a Result travel through completion handlers that start from a default value.
  Result() : Result(Error{"no result"}) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

struct Ok {};
using Status = Result<Ok>;

namespace log {
// Writes the error's message at the error's level.
inline void report(const Error& error) { log(error.level, "{}", error.message); }
}  // namespace log

}  // namespace agent

template <>
struct fmt::formatter<agent::Error> : fmt::formatter<std::string_view> {
  auto format(const agent::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message, ctx);
  }
};

// Evaluates a Result expression; on failure returns its Error from the enclosing function,
// otherwise binds the value to `name`.
#define AGENT_TRY(name, expr)                                        \
  auto name##_result_ = (expr);                                      \
  if (!name##_result_) return std::move(name##_result_).error();     \
  auto name = std::move(*name##_result_)
