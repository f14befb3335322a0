/*
 * Tests the self-update helpers: the updater script template compiled into the program, the script
 * made from it for one update endpoint, the name of the systemd unit that runs it, and the line
 * logged when a command fails.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "control/self_update.hpp"
#include "control/updater_script.hpp"

using namespace agent::control;
namespace os = agent::os;

namespace {

// Builds a process output that ended by exit code or by signal, with both outputs filled in.
os::ProcessOutput ended(std::optional<int> exit_code, std::optional<int> signal, std::string out, std::string err) {
  os::ProcessOutput output;
  output.exit_code = exit_code;
  output.signal = signal;
  output.stdout_bytes = std::move(out);
  output.stderr_bytes = std::move(err);
  return output;
}

}  // namespace

TEST(SelfUpdate, TheEmbeddedTemplateIsTheScriptOfTheSources) {
  // AGENT_SOURCE_DIR comes from the build. The file is read in binary mode so line endings are
  // compared as stored, and the non-empty assertion keeps an unreadable file from matching an
  // empty template.
  std::ifstream file(std::string(AGENT_SOURCE_DIR) + "/src/control/updater_script.sh", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(updater_script_template(), text.str());
}

TEST(SelfUpdate, TheScriptGetsTheUpdateEndpointForEveryPlaceholder) {
  const std::string script = updater_script("https://updates.example.test");
  EXPECT_EQ(script.find("{{UPGRADE_CHECK_HOST}}"), std::string::npos);
  EXPECT_NE(script.find("readonly UPDATE_ENDPOINT='https://updates.example.test'\n"), std::string::npos);
  // The placeholder has 22 characters and the endpoint 28, so the script must be exactly 6 bytes
  // longer than the template. Together with the checks above, this shows the template holds
  // exactly one placeholder.
  EXPECT_EQ(script.size(), updater_script_template().size() - std::string_view("{{UPGRADE_CHECK_HOST}}").size() +
                               std::string_view("https://updates.example.test").size());
}

TEST(SelfUpdate, UnitNameCarriesTheProcessAndTheMillisecond) {
  // The process id and the milliseconds follow the prefix unpadded, so zero stays 0.
  EXPECT_EQ(auto_update_unit_name(4242, 1700000000123), "plovane-auto-update-4242-1700000000123");
  EXPECT_EQ(auto_update_unit_name(7, 0), "plovane-auto-update-7-0");
}

TEST(SelfUpdate, CommandFailureLineShowsTheEndingAndTheTrimmedOutputs) {
  // Exit codes show as `exit status: N` and signals as `signal: N (NAME)`. Each output is trimmed
  // of surrounding whitespace but keeps inner newlines, a whitespace-only output becomes empty,
  // and the invalid byte 0xff becomes U+FFFD.
  const struct {
    os::ProcessOutput output;
    std::string line;
  } cases[] = {
      {ended(1, std::nullopt, "", "Failed to connect to bus: No such file or directory\n"),
       "Failed to start auto-update systemd unit. status=exit status: 1 stdout='' "
       "stderr='Failed to connect to bus: No such file or directory'"},
      {ended(std::nullopt, 9, " \n Running as unit: x.service\n\t", ""),
       "Failed to start auto-update systemd unit. status=signal: 9 (SIGKILL) stdout='Running as unit: x.service' "
       "stderr=''"},
      {ended(std::nullopt, 15, "", "a\nb"),
       "Failed to start auto-update systemd unit. status=signal: 15 (SIGTERM) stdout='' stderr='a\nb'"},
      {ended(127, std::nullopt, "caf\xc3\xa9 \xff", "   "),
       "Failed to start auto-update systemd unit. status=exit status: 127 stdout='caf\xc3\xa9 \xef\xbf\xbd' stderr=''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_failure_line("Failed to start auto-update systemd unit", c.output), c.line);
  }
}
