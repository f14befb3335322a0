/*
 * Turns a device-programs reply into a list of DeviceProgram values, or into one error log line.
 * decode_device_programs_response parses the body and hands each array element to read_program.
 * interpret_device_programs_reply chooses by status and calls the decoder only on 200.
 */
#include "parts/api/device_programs.hpp"

#include <fmt/format.h>

#include "parts/api/authorize_codec.hpp"
#include "parts/errors.hpp"
#include "parts/json/strict.hpp"

namespace parts::api {
namespace bj = boost::json;
namespace {

// Maps one array element to a DeviceProgram. id and name must be present texts; hardRealtime is
// optional and is false when absent.
Result<DeviceProgram> read_program(const bj::value& value) {
  PARTS_TRY(object, json::as_object(value));
  PARTS_TRY(id, json::required_string(*object, "id"));
  PARTS_TRY(name, json::required_string(*object, "name"));
  PARTS_TRY(hard_realtime, json::bool_or(*object, "hardRealtime", false));
  return DeviceProgram{std::move(id), std::move(name), hard_realtime};
}

log::Line error_line(std::string message) { return log::Line{log::Level::Error, API_TARGET, std::move(message)}; }

}  // namespace

Result<std::vector<DeviceProgram>> decode_device_programs_response(std::string_view body) {
  PARTS_TRY(value, json::parse_strict(body));
  PARTS_TRY(object, json::as_object(value));
  PARTS_TRY(programs, json::required_array(*object, "programs"));
  std::vector<DeviceProgram> decoded;
  decoded.reserve(programs->size());
  for (const bj::value& element : *programs) {
    // The first element that fails to decode ends the whole decode with its failure, so no partial
    // list is ever returned.
    PARTS_TRY(program, read_program(element));
    decoded.push_back(std::move(program));
  }
  return decoded;
}

log::Logged<std::vector<DeviceProgram>> interpret_device_programs_reply(unsigned status, std::string_view body) {
  if (status == 200) {
    auto programs = decode_device_programs_response(body);
    if (programs) return {std::move(*programs), std::nullopt};
    // A 200 whose body does not decode is reported under the unhandled-authentication code, with
    // the decoder's failure text appended.
    return {std::nullopt, error_line(fmt::format("{} - {}. Could not decode programs response body: {}",
                                                 error_code(ErrorCode::UnhandledAuthenticationError),
                                                 error_text(ErrorCode::UnhandledAuthenticationError),
                                                 programs.error()))};
  }
  if (status == 401) return {std::nullopt, error_line(unauthorized_message(body))};
  return {std::nullopt, device_programs_unhandled_line()};
}

log::Line device_programs_unhandled_line() {
  return error_line(fmt::format("Error: {}", coded_message(ErrorCode::UnhandledAuthenticationError)));
}

}  // namespace parts::api
