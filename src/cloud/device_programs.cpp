/*
 * Decodes the programs the cloud assigns to this device and turns each reply into that list or
 * into the error to log. A 200 body must be an object whose "programs" array decodes element by
 * element. A 401 reuses the authenticate call's message format. Any other status shares the
 * generic error with a call that got no reply.
 */
#include "cloud/device_programs.hpp"

#include <fmt/format.h>

#include "cloud/authorize_codec.hpp"
#include "core/errors.hpp"
#include "json/strict.hpp"

namespace agent::cloud {
namespace bj = boost::json;
namespace {

Result<DeviceProgram> read_program(const bj::value& value) {
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(id, json::required_string(*object, "id"));
  AGENT_TRY(name, json::required_string(*object, "name"));
  // A missing hardRealtime reads as false. Any failure bool_or reports fails this element, and
  // with it the whole list.
  AGENT_TRY(hard_realtime, json::bool_or(*object, "hardRealtime", false));
  return DeviceProgram{std::move(id), std::move(name), hard_realtime};
}

}  // namespace

Result<std::vector<DeviceProgram>> decode_device_programs_response(std::string_view body) {
  AGENT_TRY(value, json::parse_strict(body));
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(programs, json::required_array(*object, "programs"));
  return json::read_each<DeviceProgram>(*programs, read_program);
}

Result<std::vector<DeviceProgram>> interpret_device_programs_reply(unsigned status, std::string_view body) {
  if (status == 200) {
    auto programs = decode_device_programs_response(body);
    if (programs) return std::move(*programs);
    // An undecodable 200 is reported under the authentication error's code and text, like the
    // other failures of this call.
    return Error{fmt::format("{} - {}. Could not decode programs response body: {}",
                                                 error_code(ErrorCode::UnhandledAuthenticationError),
                                                 error_text(ErrorCode::UnhandledAuthenticationError),
                                                 programs.error())};
  }
  if (status == 401) return Error{unauthorized_message(body)};
  return device_programs_unhandled();
}

Error device_programs_unhandled() {
  return Error{fmt::format("Error: {}", coded_message(ErrorCode::UnhandledAuthenticationError))};
}

}  // namespace agent::cloud
