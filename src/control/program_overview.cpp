/*
 * Builds the program-state report. Each device program is looked up by id in the container map,
 * and the resulting list is encoded as the JSON body sent to the cloud.
 */
#include "control/program_overview.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace agent::control {

std::vector<ProgramOverview> program_overviews(const std::vector<cloud::DeviceProgram>& programs,
                                               const engine::ContainerMap& containers) {
  std::vector<ProgramOverview> overviews;
  overviews.reserve(programs.size());
  for (const auto& program : programs) {
    // Containers that match no device program are left out of the report.
    const auto container = containers.find(program.id);
    if (container == containers.end()) {
      // A program with no container gets the state "not-deployed" and no creation time, which
      // encodes as "createdAt": null.
      overviews.push_back({program.id, program.name, "not-deployed", std::nullopt});
    } else {
      overviews.push_back({program.id, program.name, container->second.state, container->second.created});
    }
  }
  return overviews;
}

std::string encode_program_overview_response(const std::vector<ProgramOverview>& overviews) {
  boost::json::array list;
  for (const auto& overview : overviews) {
    boost::json::object entry;
    entry["id"] = overview.id;
    entry["name"] = overview.name;
    entry["state"] = overview.state;
    if (overview.created_at) entry["createdAt"] = *overview.created_at;
    else entry["createdAt"] = nullptr;
    list.push_back(std::move(entry));
  }
  boost::json::object body;
  body["programs"] = std::move(list);
  return boost::json::serialize(body);
}

}  // namespace agent::control
