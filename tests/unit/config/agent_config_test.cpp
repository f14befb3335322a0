/*
 * Tests AgentConfig against real YAML files written into a temporary directory for each test.
 * load_from parses a file once and the getters read the parsed tree, so a missing or unusable key
 * becomes fatal only when its getter runs. Fatal cases end the process with status 1 and a PLV-E
 * message, which gtest death tests check. set_device_name rewrites the file on disk and leaves the
 * object's tree as it was, so every check of a rewrite loads the file again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/agent_config.hpp"

namespace fs = std::filesystem;
using agent::config::AgentConfig;
namespace config = agent::config;

namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories of parallel runs and of different
    // tests apart. Removing first clears whatever an earlier run with the same id left.
    dir_ = fs::temp_directory_path() / fs::path("agent-config-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "default.yml";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the next load.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  // Returns the file's bytes, used to prove that a refused rewrite left them untouched.
  std::string read() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  fs::path path_;
};

}  // namespace

// Any integer from 1 to 65535 is the port, even when written as quoted text. Zero, negatives,
// values over 65535, fractions, words, null, lists, maps, a number too large for any integer and a
// missing key all give 8523.
TEST_F(ConfigFile, HttpPortRule) {
  struct Case {
    const char* value;
    std::uint16_t expected;
  };
  const Case cases[] = {{"1", 1},         {"65535", 65535}, {"8080", 8080},     {"\"8080\"", 8080}, {"0", 8523},
                        {"-1", 8523},      {"65536", 8523},  {"eighty", 8523},   {"80.5", 8523},     {"~", 8523},
                        {"[1, 2]", 8523},  {"{a: 1}", 8523}, {"99999999999999999999", 8523}};
  for (const Case& c : cases) {
    write(std::string("agent_id: a\nhttp_port: ") + c.value + "\n");
    EXPECT_EQ(config::AgentConfig::load_from(path_).get_http_port(), c.expected) << c.value;
  }
  write("agent_id: a\n");
  EXPECT_EQ(config::AgentConfig::load_from(path_).get_http_port(), 8523);
}

TEST_F(ConfigFile, TextKeysTakeScalarsInTheirTextForm) {
  // An unquoted number keeps its text form, an empty quoted text is the empty string, and an empty
  // value counts as no device name.
  write("agent_id: 12345\nagent_secret: ''\ndevice_name:\n");
  const auto config = config::AgentConfig::load_from(path_);
  EXPECT_EQ(config.get_agent_id(), "12345");
  EXPECT_EQ(config.get_agent_secret(), "");
  EXPECT_FALSE(config.get_device_name());

  // A list counts as no device name, while a boolean is taken as its text.
  write("agent_id: a\ndevice_name: [x]\n");
  EXPECT_FALSE(config::AgentConfig::load_from(path_).get_device_name());
  write("agent_id: a\ndevice_name: true\n");
  EXPECT_EQ(config::AgentConfig::load_from(path_).get_device_name(), "true");
}

TEST_F(ConfigFile, MissingOrUnusableKeysAreFatal) {
  write("agent_secret: s\n");
  const auto no_id = config::AgentConfig::load_from(path_);  // construction itself succeeds
  EXPECT_EXIT(no_id.get_agent_id(), ::testing::ExitedWithCode(1),
              "ERROR: Error: PLV-E10008 - The configuration YAML file is missing the agent ID key\\.");
  // A secret that is a map is reported with the same missing-key error as an absent one.
  write("agent_id: a\nagent_secret: {nested: 1}\n");
  const auto nested_secret = config::AgentConfig::load_from(path_);
  EXPECT_EXIT(nested_secret.get_agent_secret(), ::testing::ExitedWithCode(1),
              "ERROR: Error: PLV-E10009 - The configuration YAML file is missing the Agent secret key\\.");
}

// Every shape other than a single mapping document counts as malformed: an absent file, a
// directory, an unclosed flow list, a lone scalar, a top-level list and two documents. The chdir
// below runs inside the death test's child process, so the working directory of the tests that
// follow is unchanged.
TEST_F(ConfigFile, MalformedOrMissingFileIsFatal) {
  const std::string malformed = "ERROR: Error: PLV-E10007 - The configuration YAML file is malformed or missing\\.";
  EXPECT_EXIT(config::AgentConfig::load_from(dir_ / "absent.yml"), ::testing::ExitedWithCode(1), malformed);
  EXPECT_EXIT(config::AgentConfig::load_from(dir_), ::testing::ExitedWithCode(1), malformed);
  // ",- a" makes the YAML parser find empty documents without end.
  for (const char* text : {"agent_id: [unclosed\n", "just a scalar\n", "- a\n- b\n", "a: 1\n---\nb: 2\n", ",- a\n"}) {
    write(text);
    EXPECT_EXIT(config::AgentConfig::load_from(path_), ::testing::ExitedWithCode(1), malformed) << text;
  }
  // The default path is relative to the working directory.
  EXPECT_EXIT(
      {
        if (::chdir(dir_.c_str()) != 0) std::abort();
        config::AgentConfig::load();
      },
      ::testing::ExitedWithCode(1), malformed);
}

TEST_F(ConfigFile, SetDeviceNameKeepsEveryOtherValueAndThePermissions) {
  // The file mixes a comment, a quoted number, a secret containing `=`, a boolean, a float, nested
  // lists and maps, a null and a quoted 'null', so the rewrite can be checked against each kind.
  write("# comment\nagent_id: \"00123\"\nagent_secret: s3cr=t\nhttp_port: 9000\nflag: true\nratio: 1.5\n"
        "nested:\n  list: [1, \"2\", {deep: ~}]\n  text: 'null'\ndevice_name: old\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  const auto config = config::AgentConfig::load_from(path_);
  // `: ` and ` #` would start a mapping and a comment if written plainly, so the name must be
  // quoted on output.
  config.set_device_name("new: #name");
  EXPECT_EQ(config.get_device_name(), "old");  // the object keeps its tree

  // A second load reads the rewritten file; "00123" staying text shows that quoted scalars keep
  // their quotes.
  const auto reread = config::AgentConfig::load_from(path_);
  EXPECT_EQ(reread.get_device_name(), "new: #name");
  EXPECT_EQ(reread.get_agent_id(), "00123");
  EXPECT_EQ(reread.get_agent_secret(), "s3cr=t");
  EXPECT_EQ(reread.get_http_port(), 9000);

  const YAML::Node tree = YAML::LoadFile(path_.string());
  EXPECT_EQ(tree["flag"].as<bool>(), true);
  EXPECT_EQ(tree["ratio"].as<double>(), 1.5);
  EXPECT_EQ(tree["nested"]["list"][0].as<int>(), 1);
  EXPECT_EQ(tree["nested"]["list"][1].Tag(), "!");  // still a text
  EXPECT_TRUE(tree["nested"]["list"][2]["deep"].IsNull());
  EXPECT_FALSE(tree["nested"]["text"].IsNull());
  EXPECT_EQ(tree["nested"]["text"].as<std::string>(), "null");

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits; the rewrite must keep 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, DeviceNamesThatLookLikeOtherYamlStayTexts) {
  write("agent_id: a\n");
  // Written plainly, these names would read back as null, an empty value, a number, a boolean, a
  // list item or a broken line; every one must come back as the same text. Each load sees the file
  // that the previous rewrite left.
  for (const char* name : {"null", "~", "", "123", "false", "- item", "line1\nline2", "quote\"s", "ünïcode"}) {
    config::AgentConfig::load_from(path_).set_device_name(name);
    EXPECT_EQ(config::AgentConfig::load_from(path_).get_device_name(), name) << name;
  }
}

TEST_F(ConfigFile, SetDeviceNameKeepsTextsThatLookLikeDocumentMarkers) {
  // indented by one space, so that the keys are texts and not the markers they look like
  write(" agent_id: a\n ... key: |\n   two\n   lines\n --- x: \"--- y\"\n z: '... w'\n");
  const YAML::Node before = YAML::LoadFile(path_.string());
  // `...` on its own is YAML's document-end marker, so a device name written plainly would end the
  // document.
  config::AgentConfig::load_from(path_).set_device_name("...");
  const YAML::Node after = YAML::LoadFile(path_.string());
  EXPECT_EQ(after["... key"].Scalar(), "two\nlines\n");
  EXPECT_EQ(after["--- x"].Scalar(), "--- y");
  EXPECT_EQ(after["z"].Scalar(), "... w");
  EXPECT_EQ(after["device_name"].Scalar(), "...");
  // One key more than before shows that no marker-like key was split or lost and that only
  // device_name was added.
  EXPECT_EQ(after.size(), before.size() + 1);
}

TEST_F(ConfigFile, SetDeviceNameKeepsControlCharactersOfPlainTexts) {
  write("agent_id: a\nflow: {key: 1>\r}\n");
  // The assertion first pins how yaml-cpp reads the carriage return inside the plain flow scalar,
  // so the rewrite is compared with that same reading.
  ASSERT_EQ(YAML::LoadFile(path_.string())["flow"]["key"].Scalar(), "1>\r");
  config::AgentConfig::load_from(path_).set_device_name("name");
  EXPECT_EQ(YAML::LoadFile(path_.string())["flow"]["key"].Scalar(), "1>\r");
}

TEST_F(ConfigFile, SetDeviceNameWritesAliasesOutInFull) {
  // other is an alias of base; after the rewrite both must still hold the same values.
  write("agent_id: a\nbase: &b {x: [1, 2]}\nother: *b\n");
  config::AgentConfig::load_from(path_).set_device_name("name");
  const YAML::Node tree = YAML::LoadFile(path_.string());
  EXPECT_EQ(tree["other"]["x"][1].as<int>(), 2);
  EXPECT_EQ(tree["base"]["x"][0].as<int>(), 1);
}

TEST_F(ConfigFile, SetDeviceNameLeavesAFileItCannotRewriteFaithfully) {
  // l0 holds ten x, and each later level lists ten aliases of the level below, so l5 expands to 10
  // × 10^5 = 1,000,000 values.
  std::string laughs = "agent_id: a\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 6; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + below;
    for (int i = 1; i < 10; ++i) laughs += ", " + below;
    laughs += "]\n";
  }
  const std::string files[] = {
      // read as written, but a rewrite would replace the bytes that are not UTF-8
      "agent_id: a\nagent_secret: s\xcb\xcbt\n",
      // a list that holds itself: writing it out would never end
      "agent_id: a\nloop: &loop [1, *loop]\n",
      // a million values from a few lines
      laughs,
  };
  // Reading works for each file, but the rewrite must exit with the serialize error and leave the
  // bytes exactly as written.
  for (const std::string& text : files) {
    write(text);
    EXPECT_EQ(config::AgentConfig::load_from(path_).get_agent_id(), "a");
    EXPECT_EXIT(config::AgentConfig::load_from(path_).set_device_name("name"), ::testing::ExitedWithCode(1),
                "PLV-E10007 - Could not serialize updated config")
        << text;
    EXPECT_EQ(read(), text);
  }
}

TEST_F(ConfigFile, ReaderRacingTheRewriteSeesAWholeFile) {
  // The reader counts every load in which device_name is gone or the port is not 9000, which a
  // half-written file would show.
  write("agent_id: a\nagent_secret: s\nhttp_port: 9000\nnested: {a: [1, 2, 3]}\ndevice_name: start\n");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const auto config = config::AgentConfig::load_from(path_);
      if (!config.get_device_name() || config.get_http_port() != 9000) ++torn;
    }
  });
  const std::string long_name(4000, 'x');
  // Alternating a 4000-byte name with a short one changes the file's length on every one of the
  // 300 rewrites.
  for (int i = 0; i < 300; ++i) config::AgentConfig::load_from(path_).set_device_name(i % 2 ? long_name : "short");
  done = true;
  reader.join();
  // torn is read after join, so every count the reader made is included.
  EXPECT_EQ(torn, 0);
}
