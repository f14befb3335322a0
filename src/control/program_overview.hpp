#pragma once
// The program-state report's body: the cloud's programs matched with the local containers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/device_programs.hpp"
#include "engine/docker_records.hpp"

namespace agent::control {

struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;  // the container's state word, or "not-deployed"
  std::optional<std::int64_t> created_at;
};

// One entry per device program, in the cloud's order.
std::vector<ProgramOverview> program_overviews(const std::vector<cloud::DeviceProgram>& programs,
                                               const engine::ContainerMap& containers);
// {"programs":[{"id":..,"name":..,"state":..,"createdAt":..|null},...]}, compact.
std::string encode_program_overview_response(const std::vector<ProgramOverview>& overviews);

}  // namespace agent::control
