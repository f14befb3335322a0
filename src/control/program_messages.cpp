/*
 * Pulls the program id out of a start, stop or remove command's data, which is either a
 * one-element array or an object.
 */
#include "control/program_messages.hpp"

#include "json/strict.hpp"

namespace agent::control {

Result<std::string> read_program_id(const Result<boost::json::value>& argument) {
  if (!argument) return argument.error();
  const boost::json::value& data = *argument;
  // The array must hold exactly one string: ["a"] is read, while [], ["a","b"] and [7] are errors.
  if (const auto* list = data.if_array()) {
    if (list->size() != 1) return Error{"expected an array of one program id"};
    if (!list->front().is_string()) return Error{"the program id must be a string"};
    return std::string(list->front().get_string());
  }
  AGENT_TRY(object, json::as_object(data));
  return json::required_string(*object, "programId");
}

}  // namespace agent::control
