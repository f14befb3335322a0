/*
 * Tests the builders behind container deployment: labels from a manifest's accessibility settings,
 * the JSON body for creating a container with its host config, the hard-realtime lookup over the
 * device's program list, and the timestamped deployment marker line. Each check compares returned
 * values or exact JSON text.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>

#include "deploy/container.hpp"
#include "deploy/marker.hpp"
#include "deploy/service.hpp"
#include "json/strict.hpp"

using namespace agent::deploy;

namespace {

DeploymentManifest manifest_with(DeploymentManifestAccessibility accessibility) {
  DeploymentManifest manifest;
  manifest.program.id = "prog-1";
  manifest.program.name = "Counter";
  manifest.accessibility = std::move(accessibility);
  return manifest;
}

}  // namespace

TEST(ContainerLabels, FourLabelsWithNoneForAbsentTexts) {
  // A missing URL and icon become the text "none", and the name comes from program.name.
  const ContainerLabels absent = build_container_labels(manifest_with({false, std::nullopt, std::nullopt}));
  EXPECT_EQ(absent, (ContainerLabels{{"plv.app.isVisible", "false"},
                                     {"plv.app.appUrl", "none"},
                                     {"plv.app.appIcon", "none"},
                                     {"plv.app.appName", "Counter"}}));
  // An empty URL stays empty and is not turned into "none".
  const ContainerLabels given = build_container_labels(manifest_with({true, "", "data:image/png;base64,AA=="}));
  EXPECT_EQ(given.at("plv.app.isVisible"), "true");
  EXPECT_EQ(given.at("plv.app.appUrl"), "");
  EXPECT_EQ(given.at("plv.app.appIcon"), "data:image/png;base64,AA==");
}

TEST(ContainerCreateBody, MembersInOrderAndOnlyThoseGiven) {
  const auto labels = build_container_labels(manifest_with({true, "http://localhost:81", std::nullopt}));
  const auto binds = std::vector<std::string>{program_bind("/opt/plovane/programs", "prog-1")};
  // The members come in the order Env, Cmd, Image, Labels, HostConfig, and the labels are sorted
  // by key. Env entries keep their given order as NAME=value with the value unescaped, so "B=x=y"
  // contains two '='. The bind maps the program's folder to /usr/src/app read-write.
  EXPECT_EQ(container_create_body(environment_entries({{"B", "x=y"}, {"A", ""}}), HARD_REALTIME_COMMAND,
                                  "registry.example/team/app:1", labels, build_host_config(binds)),
            R"({"Env":["B=x=y","A="],"Cmd":["chrt","-r","99","python","-u","./init.py"],)"
            R"("Image":"registry.example/team/app:1",)"
            R"("Labels":{"plv.app.appIcon":"none","plv.app.appName":"Counter","plv.app.appUrl":"http://localhost:81","plv.app.isVisible":"true"},)"
            R"("HostConfig":{"Binds":["/opt/plovane/programs/prog-1:/usr/src/app:rw"],"NetworkMode":"host","Privileged":true,)"
            R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0}}})");
  // With no environment, command or binds, those members are left out entirely, while Labels stays
  // even when it is empty.
  EXPECT_EQ(container_create_body({}, std::nullopt, "busybox:1", {}, build_host_config(std::nullopt)),
            R"({"Image":"busybox:1","Labels":{},"HostConfig":{"NetworkMode":"host","Privileged":true,)"
            R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0}}})");
}

TEST(HardRealtime, TheLastListedEntryOfTheProgramDecides) {
  using agent::cloud::DeviceProgram;
  // prog-1 is listed twice and its later entry, false, wins. An ID that is not listed counts as
  // false.
  const std::vector<DeviceProgram> programs{{"prog-1", "a", true}, {"other", "b", true}, {"prog-1", "c", false}};
  EXPECT_FALSE(is_hard_realtime(programs, "prog-1"));
  EXPECT_TRUE(is_hard_realtime(programs, "other"));
  EXPECT_FALSE(is_hard_realtime(programs, "missing"));
}

TEST(DeploymentMarker, TimeShowsOnlyTheFractionDigitsItNeeds) {
  using namespace std::chrono;
  const auto second = sys_days{2026y / January / 2} + 3h + 4min + 5s;
  // The fraction uses the shortest group of 3, 6 or 9 digits that holds the value exactly. For
  // example, 120 ms gives ".120", 120001 µs gives ".120001" and 7 ns gives ".000000007"; a whole
  // second gives no fraction at all.
  EXPECT_EQ(marker_time(second), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(marker_time(second + milliseconds(120)), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(marker_time(second + microseconds(120001)), "2026-01-02T03:04:05.120001+00:00");
  EXPECT_EQ(marker_time(second + nanoseconds(7)), "2026-01-02T03:04:05.000000007+00:00");
  // The ID is inserted as given, quotes included.
  EXPECT_EQ(deployment_marker_line(second, "build \"7\""),
            "2026-01-02T03:04:05+00:00 ########### Deployment ID build \"7\" Deployed #############");
}
