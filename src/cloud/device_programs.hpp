#pragma once
// The device-programs call's reply record and what each reply means.
#include <string>
#include <string_view>
#include <vector>

#include "core/log_line.hpp"
#include "core/result.hpp"

namespace agent::cloud {

inline constexpr std::string_view DEVICE_PROGRAMS_PATH = "/agent/authenticated/programs";

// A program the cloud has assigned to this device.
struct DeviceProgram {
  std::string id;  // also the container's name
  std::string name;
  bool hard_realtime = false;

  bool operator==(const DeviceProgram&) const = default;
};

// {"programs":[{"id":..,"name":..,"hardRealtime":..}, ...]}; one bad element fails it all.
Result<std::vector<DeviceProgram>> decode_device_programs_response(std::string_view body);

// 200 with a decodable body gives the programs and no line; every other reply gives no value
// and an error line.
log::Logged<std::vector<DeviceProgram>> interpret_device_programs_reply(unsigned status, std::string_view body);
// The line for a call that got no reply (also the one for an unexpected status).
log::Line device_programs_unhandled_line();

}  // namespace agent::cloud
