#pragma once
// Fallible results: a value or an error. Result<T> carries a Failure, whose text is the
// error; other modules pair a value with an error type of their own.
#include <string>
#include <utility>
#include <variant>

namespace agent {

struct Failure {
  std::string message;
};

template <typename T, typename E>
class BasicResult {
 public:
  BasicResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  BasicResult(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename T>
class Result : public BasicResult<T, Failure> {
 public:
  using BasicResult<T, Failure>::BasicResult;
  // A failure; lets a Result travel through completion handlers that start from a default value.
  Result() : BasicResult<T, Failure>(Failure{"no result"}) {}

  const std::string& error() const& { return BasicResult<T, Failure>::error().message; }
  std::string&& error() && { return std::move(std::move(*this).BasicResult<T, Failure>::error().message); }
};

struct Ok {};
using Status = Result<Ok>;

}  // namespace agent
