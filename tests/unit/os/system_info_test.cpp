/*
 * Tests for the system facts the agent gathers: the kernel config path and its reading, `uname`
 * output, mapping operating system names, and the combined device facts. `FakePrograms` supplies a
 * scripted `uname` for each case, and `run_coroutine` drives the coroutine versions to completion.
 * Each case checks either the exact value or the exact error text, including how invalid UTF-8 is
 * treated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cloud/device_facts.hpp"
#include "cloud/operating_system.hpp"
#include "core/logger.hpp"
#include "os/system_info.hpp"
#include "support/fake_programs.hpp"
#include "support/run_coroutine.hpp"
#include "support/spawn_probe.hpp"

namespace fs = std::filesystem;
using agent::os::get_uname_info;
using agent::os::kernel_config_path;
using agent::os::read_kernel_config;
using test_support::FakePrograms;
using test_support::run_coroutine;

TEST(KernelConfig, PathUsesTheReleaseWithoutSurroundingWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.1.0-18-arm64\n", "/boot/config-6.1.0-18-arm64"},
      {"  6.1.0 \r\n\t", "/boot/config-6.1.0"},
      {"5.15.0-rt", "/boot/config-5.15.0-rt"},
      {"a b\n", "/boot/config-a b"},
      {"\n", "/boot/config-"},
  };
  // White space is trimmed at both ends, including `\r` and tabs, while an inner space stays, and
  // a bare newline leaves an empty release.
  for (const auto& [release, path] : cases) EXPECT_EQ(kernel_config_path(release), fs::path(path)) << release;
}

TEST(KernelConfig, ReadsTheWholeFileOrNamesWhatWentWrong) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("kernel-config-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "a-directory");
  std::string config = "CONFIG_A=y\n# CONFIG_B is not set\n";
  // A 200000-character line checks that the whole file is read rather than one line or buffer, and
  // the two-byte UTF-8 character is accepted.
  config += std::string(200000, 'x') + "\nCONFIG_Z=\"\xc3\xa9\"\n";
  std::ofstream(dir / "config") << config;
  // A lone 0xe9 byte is not valid UTF-8, so reading this file must fail.
  std::ofstream(dir / "latin1") << "CONFIG_NAME=\"\xe9\"\n";

  struct Case {
    fs::path path;
    bool ok;
    std::string text_or_error;
  };
  const Case cases[] = {
      {dir / "config", true, config},
      {dir / "absent", false, "Kernel config not found"},
      {dir / "a-directory", false, "Is a directory (os error 21)"},
      {dir / "latin1", false, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto result = read_kernel_config(c.path);
    ASSERT_EQ(bool(result), c.ok) << c.path;
    EXPECT_EQ(result ? *result : result.error().message, c.text_or_error) << c.path;
  }
  fs::remove_all(dir);
}

TEST(UnameInfo, TakesBothOutputsWholeWhateverTheExitStatus) {
  struct Case {
    std::string script;
    std::string identification;
    std::string release;
  };
  // In the third case each invalid byte becomes U+FFFD (EF BF BD), and exit status 2 still gives a
  // result.
  const Case cases[] = {
      {R"(case "$1" in -a) printf 'Linux dev 6.1.0 #1 SMP aarch64 GNU/Linux\n';; -r) printf '6.1.0\n';; esac)",
       "Linux dev 6.1.0 #1 SMP aarch64 GNU/Linux\n", "6.1.0\n"},
      // A failing uname yields what it printed, here nothing; standard error is not looked at.
      {"echo broken >&2; exit 1", "", ""},
      {R"(case "$1" in -a) printf 'ok \377 end';; -r) printf '\303';; esac; exit 2)", "ok \xEF\xBF\xBD end",
       "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    FakePrograms programs;
    // The script answers `-a` and `-r` separately, so each field comes from its own call.
    programs.add("uname", c.script);
    const auto info = run_coroutine(get_uname_info());
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->identification, c.identification) << c.script;
    EXPECT_EQ(info->release, c.release) << c.script;
  }
}

TEST(UnameInfo, AMissingUnameIsTheOnlyFailure) {
  SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAMS();
  FakePrograms programs;
  // With no `uname` added, the expected error shows that the spawn finds no program.
  const auto info = run_coroutine(get_uname_info());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "No such file or directory (os error 2)");
}

TEST(OperatingSystem, OnlyLinuxAndWindowsAreKnown) {
  EXPECT_EQ(*agent::cloud::operating_system_name_for("Linux"), "linux");
  EXPECT_EQ(*agent::cloud::operating_system_name_for("Windows"), "windows");
  const std::string incompatible =
      "PLV-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
      "Plovane. You had ";
  // Matching is exact: lowercase, a trailing newline and the empty string are all rejected, and
  // the message ends with the given text and a period.
  for (const char* type : {"linux", "Darwin", "Linux\n", "", "FreeBSD"}) {
    const auto name = agent::cloud::operating_system_name_for(type);
    ASSERT_FALSE(name) << type;
    EXPECT_EQ(name.error().message, incompatible + type + ".");
  }
  EXPECT_EQ(agent::cloud::get_operating_system_name(), "linux");
}

TEST(DeviceFacts, MissingFactsStayEmptyAndAreLoggedAtDebug) {
  struct Case {
    bool with_uname;
    std::string device_info;
    std::string debug_line;
  };
  const Case cases[] = {
      {true, "Linux dev 0.0.0-no-such-kernel\n", "DEBUG: Kernel config not found\n"},
      {false, "", "DEBUG: Error fetching uname info: No such file or directory (os error 2)\n"},
  };
  // The threshold is raised to show debug lines and restored after the loop, so later tests see
  // the old level.
  const auto saved = agent::log::threshold();
  agent::log::set_threshold(agent::log::Level::Debug);
  for (const Case& c : cases) {
    // The case without `uname` needs spawn to report missing programs, so it is skipped where it
    // does not.
    if (!c.with_uname && !test_support::spawn_reports_missing_programs()) continue;
    FakePrograms programs;
    if (c.with_uname) {
      // The release carries a leading space, which trimming removes, and no config exists for that
      // kernel, so reading it fails.
      programs.add("uname", R"(case "$1" in -a) printf 'Linux dev 0.0.0-no-such-kernel\n';; -r) printf ' 0.0.0-no-such-kernel\n';; esac)");
    }
    ::testing::internal::CaptureStderr();
    const auto facts = run_coroutine(agent::cloud::gather_device_facts());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(facts.operating_system, "linux");
    EXPECT_EQ(facts.device_info, c.device_info);
    EXPECT_EQ(facts.kernel_config, "");
    EXPECT_NE(logged.find(c.debug_line), std::string::npos) << logged;
    // Exactly one line is logged: the missing fact is reported once and nothing else is written.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }
  agent::log::set_threshold(saved);
}
