/*
 * Turns the engine's JSON answers into the agent's records and errors. The container list gets a
 * strict parse, and then each entry is decoded field by field by the optional_* readers, which
 * treat an absent or null key as empty and a wrong type as an error. program_statuses and
 * find_by_name work only on an already decoded list, so they run after decode_container_list. A
 * refusal's text is the engine's "message" when the body is a JSON object holding one. A pull's
 * progress body is walked record by record, and a streaming parser is used only to find where each
 * record ends.
 */
#include "engine/docker_records.hpp"

#include <boost/json/stream_parser.hpp>

#include <fmt/format.h>

#include "json/strict.hpp"
#include "text/utf8.hpp"

namespace agent::engine {
namespace bj = boost::json;
namespace {

// An absent or null key gives an empty list, so it cannot be told apart from an empty array. Any
// element that is not a string fails the whole list instead of being skipped.
Result<std::vector<std::string>> optional_string_list(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::vector<std::string>();
  if (!value->is_array()) return Error{fmt::format("invalid type for `{}`, expected an array", key)};
  std::vector<std::string> out;
  for (const bj::value& item : value->get_array()) {
    if (!item.is_string()) return Error{fmt::format("invalid entry in `{}`, expected a string", key)};
    out.emplace_back(item.get_string());
  }
  return out;
}

// An unsigned number is accepted only up to INT64_MAX, so the cast keeps its value:
// 9223372036854775808 is rejected. A floating-point or string value is a type error.
Result<std::optional<std::int64_t>> optional_int64(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  if (value->is_int64()) return std::optional<std::int64_t>(value->get_int64());
  if (value->is_uint64() && value->get_uint64() <= std::uint64_t(INT64_MAX)) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(value->get_uint64()));
  }
  return Error{fmt::format("invalid type for `{}`, expected a signed 64-bit integer", key)};
}

using LabelMap = std::map<std::string, std::string>;

// Unlike the string list, absence gives no map at all rather than an empty one, so a present empty
// object stays distinguishable from a missing one.
Result<std::optional<LabelMap>> optional_label_map(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::optional<LabelMap>();
  if (!value->is_object()) return Error{fmt::format("invalid type for `{}`, expected an object", key)};
  LabelMap out;
  for (const auto& [name, text] : value->get_object()) {
    if (!text.is_string()) return Error{fmt::format("invalid entry in `{}`, expected a string", key)};
    out.emplace(std::string(name), std::string(text.get_string()));
  }
  return std::optional<LabelMap>(std::move(out));
}

Result<ContainerSummary> decode_summary(const bj::value& value) {
  // An entry that is not an object is an error here and is not skipped.
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(names, optional_string_list(*object, "Names"));
  AGENT_TRY(state, json::optional_string(*object, "State"));
  AGENT_TRY(created, optional_int64(*object, "Created"));
  AGENT_TRY(labels, optional_label_map(*object, "Labels"));
  return ContainerSummary{std::move(names), std::move(state), created, std::move(labels)};
}

// Strict parse first, then the top level must be an array, and decode_summary is applied to each
// of its elements.
Result<std::vector<ContainerSummary>> decode_summaries(std::string_view body) {
  AGENT_TRY(document, json::parse_strict(body));
  AGENT_TRY(entries, json::as_array(document));
  return json::read_each<ContainerSummary>(*entries, decode_summary);
}

// Only space, tab, CR and LF are skipped. It returns text.size() when the rest is blank, and that
// ends the loop in check_pull_stream.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
  return pos;
}

}  // namespace

// The return after the switch covers a value outside the five named enumerators.
std::string_view debug_name(ContainerLifecycleOutcome outcome) {
  switch (outcome) {
    case ContainerLifecycleOutcome::Started: return "Started";
    case ContainerLifecycleOutcome::Stopped: return "Stopped";
    case ContainerLifecycleOutcome::AlreadyRunning: return "AlreadyRunning";
    case ContainerLifecycleOutcome::AlreadyStopped: return "AlreadyStopped";
    case ContainerLifecycleOutcome::NotFound: return "NotFound";
  }
  return "NotFound";
}

// Wraps any decoding error as a JSON error with a "container list" prefix, giving e.g. "JSON
// error: container list: ...".
Result<std::vector<ContainerSummary>> decode_container_list(std::string_view body) {
  auto decoded = decode_summaries(body);
  if (!decoded) return engine_json_error(fmt::format("container list: {}", decoded.error()));
  return std::move(*decoded);
}

// Each of the three steps is checked on its own, so every failure gets the same "container create"
// prefix. The result is the created container's "Id" string.
Result<std::string> decode_created_container_id(std::string_view body) {
  auto document = json::parse_strict(body);
  if (!document) return engine_json_error(fmt::format("container create: {}", document.error()));
  auto object = json::as_object(*document);
  if (!object) return engine_json_error(fmt::format("container create: {}", object.error()));
  auto id = json::required_string(**object, "Id");
  if (!id) return engine_json_error(fmt::format("container create: {}", id.error()));
  return std::move(*id);
}

ContainerMap program_statuses(const std::vector<ContainerSummary>& containers) {
  ContainerMap out;
  for (const ContainerSummary& container : containers) {
    if (container.names.empty()) continue;
    const std::string& first = container.names.front();
    // Every leading '/' is stripped, not just one: "//web" gives "web". For a name made only of
    // slashes find_first_not_of returns npos, the min clamps it to the size, and the key is empty.
    std::string key = first.substr(std::min(first.find_first_not_of('/'), first.size()));
    // The first container with a given key wins, and later ones with the same key are ignored.
    if (out.contains(key)) continue;
    // A missing state becomes an empty string here.
    ProgramStatus status{container.created, key, container.state.value_or("")};
    out.emplace(std::move(key), std::move(status));
  }
  return out;
}

// Compares whole strings against "/" plus the name with exactly one slash, unlike
// program_statuses, which strips any number of them. Returns a copy of the first match.
std::optional<ContainerSummary> find_by_name(const std::vector<ContainerSummary>& containers, std::string_view name) {
  const std::string target = fmt::format("/{}", name);
  for (const ContainerSummary& container : containers) {
    for (const std::string& candidate : container.names) {
      if (candidate == target) return container;
    }
  }
  return std::nullopt;
}

Error engine_reply_error(unsigned status, std::string_view body) {
  // Statuses above 65535 are clamped to fit 16 bits: 70000 becomes 65535.
  const auto code = static_cast<std::uint16_t>(std::min(status, 65535u));
  // A body that fails the strict parse, is not an object, or has no string "message" falls through
  // to the raw body.
  if (auto document = json::parse_strict(body); document && document->is_object()) {
    if (const bj::value* message = document->get_object().if_contains("message"); message && message->is_string()) {
      return engine_refusal(code, std::string(message->get_string()));
    }
  }
  return engine_refusal(code, text::utf8_lossy(body));
}

// errorDetail.message is checked first and wins when both it and "error" are strings. A non-object
// record, or one with neither, counts as no error.
std::optional<std::string> progress_record_error(const bj::value& record) {
  if (!record.is_object()) return std::nullopt;
  const bj::object& object = record.get_object();
  if (const bj::value* detail = object.if_contains("errorDetail"); detail && detail->is_object()) {
    if (const bj::value* message = detail->get_object().if_contains("message"); message && message->is_string()) {
      return std::string(message->get_string());
    }
  }
  if (const bj::value* error = object.if_contains("error"); error && error->is_string()) {
    return std::string(error->get_string());
  }
  return std::nullopt;
}

// Each pass takes one record starting at pos. A body that is empty or only white space gives Ok.
Result<Ok> check_pull_stream(std::string_view body) {
  std::size_t pos = skip_white_space(body, 0);
  while (pos < body.size()) {
    // The stream parser finds where one record ends; the strict reader then reads it.
    bj::stream_parser boundary;
    // A fresh parser for each record, so nothing from the previous record carries over.
    bj::error_code ec;
    // write_some stops at the end of the first complete JSON value, so used is that record's
    // length: for {"a":1} {"b":2} at pos 0 it is 7.
    std::size_t used = boundary.write_some(body.data() + pos, body.size() - pos, ec);
    // A value that ends only at the end of the body, such as a bare number, is not done yet.
    // finish completes it or reports it as incomplete.
    if (!ec && !boundary.done()) boundary.finish(ec);
    if (ec) return engine_json_error(fmt::format("pull progress record at offset {}: {}", pos, ec.message()));
    // The same bytes are parsed again by the strict reader, which can still reject a record the
    // stream parser accepted.
    auto record = json::parse_strict(body.substr(pos, used));
    if (!record) return engine_json_error(fmt::format("pull progress record at offset {}: {}", pos, record.error()));
    // The first record that carries an error ends the check, and the records after it are not
    // read.
    if (auto error = progress_record_error(*record)) return pull_stream_error(std::move(*error));
    // Moves past the record and the white space after it.
    pos = skip_white_space(body, pos + used);
  }
  return Ok{};
}

}  // namespace agent::engine
