/*
 * Parses JSON with Boost.JSON's basic_parser driven by a handler that builds the value on a
 * value_stack. Alongside, it tracks for each open object or array the keys seen so far. ParseRules
 * decides which containers may repeat keys. parse_strict fails on any repeat except inside a map
 * member's object; parse_checking_member accepts repeats except inside a top-level checked member,
 * where the first repeat is recorded instead. The typed accessors that follow turn a missing key
 * or a wrong kind into an Error naming the key.
 */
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

// When `checked_member` is non-empty it decides alone, and `map_member` is ignored. When both are
// empty, no repeat is allowed anywhere.
struct ParseRules {
  // Strict everywhere, except inside the object value of members of this name (maps).
  std::string_view map_member;
  // Or lenient everywhere, except inside the value of this top-level member, where the first
  // repeated key is recorded without failing the parse.
  std::string_view checked_member;
};

// Builds a value like the library's own parser, and also remembers the keys of every open
// object so that a repeated key fails the parse.
class StrictHandler {
 public:
  // basic_parser reads these limits from its handler. The largest size_t leaves no limit but
  // memory.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One entry per open container, pushed when it begins and popped when it ends. `keys` is filled
  // only for objects. `last_key` names the member whose value is being parsed, which is how a
  // child learns whose value it is.
  struct OpenContainer {
    bool is_object = false;
    bool repeats_allowed = false;
    std::set<std::string, std::less<>> keys;
    std::string last_key;
  };

  bj::value_stack stack;
  std::vector<OpenContainer> open;
  // Gathers the pieces of a key split across input buffers until on_key completes it.
  std::string key;
  // The first repeated key in checked mode, or the key that failed a strict parse.
  std::string duplicate;
  ParseRules rules;

  // Decided once, when a container opens, from its parent. In checked mode the top level is
  // lenient, the checked member's own value at depth 1 is not, and deeper containers inherit, so
  // all of the checked value stays strict. In map mode only the direct value of a map member is
  // allowed. For example, with map member "labels", {"labels":{"a":1,"a":2}} keeps 2, but
  // {"labels":{"x":{"b":1,"b":2}}} fails.
  bool repeats_allowed_in_new_container() const {
    if (!rules.checked_member.empty()) {
      if (open.empty()) return true;
      if (open.size() == 1 && open.back().is_object && open.back().last_key == rules.checked_member) return false;
      return open.back().repeats_allowed;
    }
    return !rules.map_member.empty() && !open.empty() && open.back().is_object &&
           open.back().last_key == rules.map_member;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    open.push_back({true, repeats_allowed_in_new_container(), {}, {}});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    // The entry is popped before the object is built, so `open` again mirrors the parser's depth.
    open.pop_back();
    stack.push_object(n);  // of repeated keys the later entry is kept
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    open.push_back({false, repeats_allowed_in_new_container(), {}, {}});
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
  // The full key is the gathered parts plus this final part.
  bool on_key(bj::string_view part, std::size_t, bj::error_code& ec) {
    key.append(part.data(), part.size());
    OpenContainer& object = open.back();
    // insert reports a repeat by returning false. A repeat in a container allowed to repeat passes
    // silently.
    if (!object.keys.insert(key).second && !object.repeats_allowed) {
      if (!rules.checked_member.empty()) {
        // Only the first repeat is kept, and parsing goes on, so the whole value is still built.
        if (duplicate.empty()) duplicate = key;
      } else {
        duplicate = key;
        // A syntax error stops the parser; parse_with then sees `duplicate` and reports the key
        // instead of the parser's message.
        ec = bj::error::syntax;
        return false;
      }
    }
    // This is set even for an allowed repeat, so the value that follows is judged by its own key.
    // Clearing after the move leaves `key` empty for the next member.
    object.last_key = std::move(key);
    key.clear();
    // Earlier parts were pushed with push_chars, and the value_stack joins them with this last
    // part.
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
  // Numbers arrive whole in the typed callbacks below, so the parts are not needed.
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
  // All three numeric kinds read as "a number" in messages.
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

Error wrong_type(std::string_view key, const bj::value& value, std::string_view expected) {
  return Error{fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(value), expected)};
}

Error missing(std::string_view key) { return Error{fmt::format("missing field `{}`", key)}; }

Error duplicate_field(std::string_view key) { return Error{fmt::format("duplicate field `{}`", key)}; }

// One JSON value with nothing but white space after it, read with the handler's rules.
Result<bj::value> parse_with(const ParseRules& rules, std::string_view text, std::string* duplicate) {
  bj::basic_parser<StrictHandler> parser(bj::parse_options{});
  // The value_stack must be reset before it can build a value.
  parser.handler().stack.reset();
  parser.handler().rules = rules;
  bj::error_code ec;
  // `false` tells the parser that the text is the complete document. `used` is the count of bytes
  // it consumed.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // Whenever a key was recorded, the error names it, as in "duplicate field `a`", rather than
    // giving an offset.
    if (!parser.handler().duplicate.empty()) return duplicate_field(parser.handler().duplicate);
    return Error{fmt::format("{} at offset {}", ec.message(), used)};
  }
  // Anything the parser left unread after the value is reported by its offset.
  if (used != text.size()) return Error{fmt::format("trailing characters at offset {}", used)};
  // The recorded key is handed out only after a successful parse.
  if (duplicate != nullptr) *duplicate = parser.handler().duplicate;
  return parser.handler().stack.release();
}

}  // namespace

// An empty map member allows no repeated key anywhere.
Result<bj::value> parse_strict(std::string_view text) { return parse_strict(text, {}); }

Result<bj::value> parse_strict(std::string_view text, std::string_view map_member) {
  return parse_with(ParseRules{map_member, {}}, text, nullptr);
}

Result<MemberCheckedValue> parse_checking_member(std::string_view text, std::string_view checked_member) {
  std::string duplicate;
  // A syntax error still fails the call. A repeated key inside the checked member only fills
  // `member_error`, and the value is returned.
  AGENT_TRY(value, parse_with(ParseRules{{}, checked_member}, text, &duplicate));
  MemberCheckedValue parsed{std::move(value), std::nullopt};
  if (!duplicate.empty()) parsed.member_error = duplicate_field(duplicate);
  return parsed;
}

std::string to_text(const bj::value& value) { return bj::serialize(value); }

// Returned pointers refer into `value` and stay valid only as long as it lives.
Result<const bj::object*> as_object(const bj::value& value) {
  if (!value.is_object()) return Error{fmt::format("invalid type: {}, expected an object", type_name(value))};
  return &value.get_object();
}

Result<const bj::array*> as_array(const bj::value& value) {
  if (!value.is_array()) return Error{fmt::format("invalid type: {}, expected an array", type_name(value))};
  return &value.get_array();
}

Result<std::string> required_string(const bj::object& object, std::string_view key) {
  // A null value counts as present, so required accessors report it as the wrong type, "null". The
  // optional ones below treat null as absent.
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
