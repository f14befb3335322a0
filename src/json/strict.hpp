#pragma once
// The agent's JSON reader: one JSON value, nothing but white space after it, and no object
// with the same key twice at any depth. Decoders read fields through the helpers below,
// which ignore unknown keys and reject a missing required key or a wrong type.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace agent::json {

Result<boost::json::value> parse_strict(std::string_view text);
// As parse_strict, except that inside the object value of a member named `map_member` (at
// any depth) a repeated key is allowed and its later entry wins, as in a map.
Result<boost::json::value> parse_strict(std::string_view text, std::string_view map_member);

struct MemberCheckedValue {
  boost::json::value value;
  // Set when a key repeats inside the checked member's value.
  std::optional<Error> member_error;
};
// Plain JSON in which of a repeated key the later entry wins, except inside the value of the
// top-level member `checked_member`, where a repeated key is reported in `member_error`.
Result<MemberCheckedValue> parse_checking_member(std::string_view text, std::string_view checked_member);

// Compact text; object keys in insertion order.
std::string to_text(const boost::json::value& value);

Result<const boost::json::object*> as_object(const boost::json::value& value);
Result<const boost::json::array*> as_array(const boost::json::value& value);

Result<std::string> required_string(const boost::json::object& object, std::string_view key);
// Absent or null: none.
Result<std::optional<std::string>> optional_string(const boost::json::object& object, std::string_view key);
Result<bool> required_bool(const boost::json::object& object, std::string_view key);
// Absent or null: the fallback.
Result<bool> bool_or(const boost::json::object& object, std::string_view key, bool fallback);
Result<const boost::json::object*> required_object(const boost::json::object& object, std::string_view key);
// Absent or null: none.
Result<std::optional<const boost::json::object*>> optional_object(const boost::json::object& object,
                                                                  std::string_view key);
Result<const boost::json::array*> required_array(const boost::json::object& object, std::string_view key);

// Every element of `array` read by `read` (a Result<T> from a const boost::json::value&), in
// order; the first element that fails fails the whole.
template <typename T, typename Read>
Result<std::vector<T>> read_each(const boost::json::array& array, Read read) {
  std::vector<T> out;
  out.reserve(array.size());
  for (const boost::json::value& element : array) {
    AGENT_TRY(item, read(element));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace agent::json
