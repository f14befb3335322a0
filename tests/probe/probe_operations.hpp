#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace probe {

struct Outcome {
  bool ok = false;
  boost::json::value value;
  std::string error;
};

inline Outcome success(boost::json::value value) { return {true, std::move(value), {}}; }
inline Outcome failure(std::string error) { return {false, nullptr, std::move(error)}; }

using Operation = std::function<boost::asio::awaitable<Outcome>(std::vector<std::string>)>;

// Every operation, by name; each group of operations registers itself from its own file.
std::map<std::string, Operation>& operations();

struct Register {
  Register(std::string name, Operation operation) { operations().emplace(std::move(name), std::move(operation)); }
};

}  // namespace probe
