#pragma once
// The device-programs call's reply record and what each reply means.
#include <string>
#include <string_view>
#include <vector>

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

// 200 with a decodable body gives the programs; every other reply gives the error to log.
Result<std::vector<DeviceProgram>> interpret_device_programs_reply(unsigned status, std::string_view body);
// The error of a call that got no reply (also the one for an unexpected status).
Error device_programs_unhandled();

}  // namespace agent::cloud
