#include "json/strict.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include <fmt/format.h>

#include <set>
#include <vector>

namespace agent::json {
namespace bj = boost::json;
namespace {

// Builds a value like the library's own parser, and also remembers the keys of every open
// object so that a repeated key fails the parse.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct OpenContainer {
    bool is_object = false;
    bool repeats_allowed = false;
    std::set<std::string, std::less<>> keys;
    std::string last_key;
  };

  bj::value_stack stack;
  std::vector<OpenContainer> open;
  std::string key;
  std::string duplicate;
  std::string_view map_member;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    const bool is_map = !map_member.empty() && !open.empty() && open.back().is_object &&
                        open.back().last_key == map_member;
    open.push_back({true, is_map, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    open.pop_back();
    stack.push_object(n);  // of repeated keys the later entry is kept
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    open.push_back({});
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    open.pop_back();
    stack.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    key.append(part.data(), part.size());
    stack.push_chars(part);
    return true;
  }
  bool on_key(bj::string_view part, std::size_t, bj::error_code& ec) {
    key.append(part.data(), part.size());
    OpenContainer& object = open.back();
    if (!object.keys.insert(key).second && !object.repeats_allowed) {
      duplicate = key;
      ec = bj::error::syntax;
      return false;
    }
    object.last_key = std::move(key);
    key.clear();
    stack.push_key(part);
    return true;
  }
  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    stack.push_chars(part);
    return true;
  }
  bool on_string(bj::string_view part, std::size_t, bj::error_code&) {
    stack.push_string(part);
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code&) {
    stack.push_int64(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) {
    stack.push_uint64(v);
    return true;
  }
  bool on_double(double v, bj::string_view, bj::error_code&) {
    stack.push_double(v);
    return true;
  }
  bool on_bool(bool v, bj::error_code&) {
    stack.push_bool(v);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

std::string_view type_name(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "a number";
    case bj::kind::string: return "a string";
    case bj::kind::array: return "an array";
    case bj::kind::object: return "an object";
  }
  return "a value";
}

Failure wrong_type(std::string_view key, const bj::value& value, std::string_view expected) {
  return Failure{fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(value), expected)};
}

Failure missing(std::string_view key) { return Failure{fmt::format("missing field `{}`", key)}; }

}  // namespace

Result<bj::value> parse_strict(std::string_view text) { return parse_strict(text, {}); }

Result<bj::value> parse_strict(std::string_view text, std::string_view map_member) {
  bj::basic_parser<StrictHandler> parser(bj::parse_options{});
  parser.handler().stack.reset();
  parser.handler().map_member = map_member;
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (!parser.handler().duplicate.empty()) {
      return Failure{fmt::format("duplicate field `{}`", parser.handler().duplicate)};
    }
    return Failure{fmt::format("{} at offset {}", ec.message(), used)};
  }
  if (used != text.size()) return Failure{fmt::format("trailing characters at offset {}", used)};
  return parser.handler().stack.release();
}

std::string to_text(const bj::value& value) { return bj::serialize(value); }

Result<const bj::object*> as_object(const bj::value& value) {
  if (!value.is_object()) return Failure{fmt::format("invalid type: {}, expected an object", type_name(value))};
  return &value.get_object();
}

Result<const bj::array*> as_array(const bj::value& value) {
  if (!value.is_array()) return Failure{fmt::format("invalid type: {}, expected an array", type_name(value))};
  return &value.get_array();
}

Result<std::string> required_string(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr) return missing(key);
  if (!value->is_string()) return wrong_type(key, *value, "a string");
  return std::string(value->get_string());
}

Result<std::optional<std::string>> optional_string(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return wrong_type(key, *value, "a string");
  return std::optional<std::string>(std::string(value->get_string()));
}

Result<bool> required_bool(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr) return missing(key);
  if (!value->is_bool()) return wrong_type(key, *value, "a boolean");
  return value->get_bool();
}

Result<bool> bool_or(const bj::object& object, std::string_view key, bool fallback) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_bool()) return wrong_type(key, *value, "a boolean");
  return value->get_bool();
}

Result<const bj::object*> required_object(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr) return missing(key);
  if (!value->is_object()) return wrong_type(key, *value, "an object");
  return &value->get_object();
}

Result<std::optional<const bj::object*>> optional_object(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::optional<const bj::object*>();
  if (!value->is_object()) return wrong_type(key, *value, "an object");
  return std::optional<const bj::object*>(&value->get_object());
}

Result<const bj::array*> required_array(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr) return missing(key);
  if (!value->is_array()) return wrong_type(key, *value, "an array");
  return &value->get_array();
}

}  // namespace agent::json
