// The interface steps against stand-in tools first on PATH: a step whose tool hangs fails within
// its time limit with a line that says so.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "control/wireguard_interface.hpp"
#include "support/run_coroutine.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agent::control;

namespace {

class WireguardInterfaceTest : public testing::Test {
 protected:
  // Each test gets a new folder from the mkdtemp template, with an `ip` script that exits 0 and a
  // `sudo` script that sleeps. The folder is put at the front of PATH so both names resolve to
  // these scripts before any system tool.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wireguard_tools_XXXXXX").string();
    tools_ = ::mkdtemp(pattern.data());
    // `ip link show` finds the interface; `sudo` hangs, as a wg-quick waiting on the network.
    add_tool("ip", "exit 0");
    // The 30 s sleep is far past the 300 ms limit the cases pass and past the 20 s bound checked
    // below, so a step can only pass by stopping the child rather than waiting for it.
    add_tool("sudo", "sleep 30");
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (tools_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(tools_);
  }

  void add_tool(const std::string& name, const std::string& body) {
    const fs::path path = tools_ / name;
    // Each script gets a shell shebang line and mode 0755 so that a PATH lookup can execute it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  fs::path tools_;
  std::string saved_path_;
};

}  // namespace

TEST_F(WireguardInterfaceTest, AHangingWgQuickIsStoppedAndItsStepFails) {
  struct Case {
    const char* action;
    bool (*run)();
    const char* line;
  };
  const Case cases[] = {
      {"down",
       [] { return test_support::run_coroutine(bring_down_wireguard_interface("plovane-test", 300ms)); },
       "ERROR: PLV-E10012 - Could not bring down the Wireguard interface.. sudo wg-quick down plovane-test did not "
       "finish within 300 ms and was stopped\n"},
      {"up",
       [] { return test_support::run_coroutine(bring_up_wireguard_interface("plovane-test", 300ms)); },
       "ERROR: PLV-E10013 - Could not bring up the Wireguard interface.. sudo wg-quick up plovane-test did not "
       "finish within 300 ms and was stopped\n"},
  };
  for (const Case& c : cases) {
    // The elapsed time is measured around the whole step, capture of stderr included.
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const bool done = c.run();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(done) << c.action;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // 20 s is well under the script's 30 s sleep, so this fails if the step waited for `sudo` to
    // exit on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.action;
  }
}
