#pragma once
// Fallible results whose error is a text: a value or a Failure.
#include <string>
#include <utility>
#include <variant>

namespace parts {

struct Failure {
  std::string message;
};

template <typename T>
class Result {
 public:
  // A failure; lets a Result travel through completion handlers that start from a default value.
  Result() : state_(std::in_place_index<1>, Failure{"no result"}) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Failure> state_;
};

struct Ok {};
using Status = Result<Ok>;

}  // namespace parts
