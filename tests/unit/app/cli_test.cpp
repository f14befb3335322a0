/*
 * Checks the command-line parser: which action each argument list picks, what the help text covers
 * for the whole application or for one command, and the exact version text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/cli.hpp"

namespace {
// Wrapper that lets each case pass a braced list of string views.
cli::Choice parse(std::vector<std::string_view> args) { return cli::parse_command_line(args); }
}  // namespace

TEST(CommandLine, StartVersionAndHelpForms) {
  struct Case {
    std::vector<std::string_view> args;
    cli::Action expected;
  };
  // The rules these cases pin down: the first word picks the command; unknown or extra words still
  // give Start; a help flag anywhere wins over the command.
  const Case cases[] = {
      {{}, cli::Action::Start},
      {{"start"}, cli::Action::Start},
      {{"s"}, cli::Action::Start},
      {{"start", "more", "words"}, cli::Action::Start},
      {{"foo"}, cli::Action::Start},
      {{"version"}, cli::Action::Version},
      {{"v"}, cli::Action::Version},
      {{"version", "extra"}, cli::Action::Version},
      {{"-h"}, cli::Action::Help},
      {{"--help"}, cli::Action::Help},
      {{"start", "--help"}, cli::Action::Help},
      {{"foo", "-h"}, cli::Action::Help},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.args).action, c.expected) << (c.args.empty() ? "(none)" : c.args.front());
  }
}

// Application-level help lists both commands. Help after "v" describes only the version command
// and leaves out the start command's text.
TEST(CommandLine, HelpNamesTheCommandOrTheApplication) {
  const auto app = parse({"--help"}).help_text;
  EXPECT_NE(app.find("Plovane Agent"), std::string::npos);
  EXPECT_NE(app.find("Remote management agent for the Plovane service"), std::string::npos);
  EXPECT_NE(app.find("Starts the agent"), std::string::npos);
  EXPECT_NE(app.find("Returns the current version"), std::string::npos);
  const auto version = parse({"v", "-h"}).help_text;
  EXPECT_NE(version.find("Returns the current version"), std::string::npos);
  EXPECT_EQ(version.find("Starts the agent"), std::string::npos);
}

// The whole version text is pinned, including its trailing newline.
TEST(CommandLine, VersionTextIsThreeLines) {
  EXPECT_EQ(cli::version_text(), "1.0.26\nvariant: base+quellmoor\ncapabilities: quellmoor\n");
}
