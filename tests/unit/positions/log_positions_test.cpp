/*
 * Tests LogPositions, the per-program record of last_position (program id to timestamp text) and
 * the refresh_tailing flag. encode_log_positions and decode_log_positions convert it to and from
 * compact JSON. load and save keep it in an id.json file, creating the directory and a default
 * file on first load and replacing the file whole on each save. update_log_position and
 * advance_log_position read an RFC 3339 time, store it as microseconds since the epoch minus one
 * minute, and differ in how they treat a record whose refresh_tailing is set.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "positions/log_positions.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using agent::positions::decode_log_positions;
using agent::positions::encode_log_positions;
using agent::positions::LogPositionData;
using agent::positions::LogPositions;

namespace {

class LogPositionsFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The umask is fixed at 022 so the checked modes do not depend on the process that runs the
    // tests. TearDown restores the old value.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
  }
  // Two levels below the temporary root and not yet created, so load and save must create the
  // missing parents.
  fs::path dir() const { return root_ / "programs" / "log_positions"; }

  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission and special bits and drops the file type.
    return st.st_mode & 07777;
  }

  const test_support::TempDir temp_{"log_positions"};
  const fs::path root_ = temp_.path();
  mode_t old_umask_ = 0;
};

}  // namespace

TEST(LogPositionsFormat, CompactTextInMemberOrder) {
  // Keys come in member order, with no spaces and false written out.
  EXPECT_EQ(encode_log_positions(LogPositions()), R"({"last_position":{},"refresh_tailing":false})");
  LogPositions positions;
  positions.set_position("P1", LogPositionData{"1714557541500000"});
  positions.refresh_tailing = true;
  EXPECT_EQ(encode_log_positions(positions),
            R"({"last_position":{"P1":{"timestamp":"1714557541500000"}},"refresh_tailing":true})");
}

TEST(LogPositionsFormat, Reading) {
  struct Case {
    std::string_view text;
    bool readable;
    std::optional<std::string> p1 = {};
    bool refresh_tailing = false;
  };
  // The object form accepts keys in any order, surrounding spaces, extra keys, and an entry given
  // as a one-element array. A two-element array form [map, flag] is also read. Both keys are
  // required, timestamp must be a string, and a repeated top-level or timestamp key is refused.
  // Trailing or truncated text and arrays of the wrong length fail too.
  const Case cases[] = {
      {R"({"last_position":{"P1":{"timestamp":"5"}},"refresh_tailing":true})", true, "5", true},
      {R"( {"refresh_tailing":false,"last_position":{}} )", true},
      {R"({"last_position":{"P1":{"timestamp":"7","x":1}},"refresh_tailing":false,"extra":[1]})", true, "7"},
      {R"([{"P1":["8"]},true])", true, "8", true},
      {R"({"last_position":{"P1":["9"]},"refresh_tailing":false})", true, "9"},
      // A program id that repeats in the map: the later entry wins.
      {R"({"last_position":{"P1":{"timestamp":"1"},"P1":{"timestamp":"2"}},"refresh_tailing":false})", true, "2"},
      {R"({"last_position":{}})", false},
      {R"({"refresh_tailing":false})", false},
      {R"({"last_position":{"P1":{}},"refresh_tailing":false})", false},
      {R"({"last_position":{"P1":{"timestamp":5}},"refresh_tailing":false})", false},
      {R"({"last_position":{},"refresh_tailing":"false"})", false},
      {R"({"last_position":[],"refresh_tailing":false})", false},
      {R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})", false},
      {R"({"last_position":{"P1":{"timestamp":"1","timestamp":"2"}},"refresh_tailing":false})", false},
      {R"({"last_position":{},"refresh_tailing":false}x)", false},
      {R"([{},false,1])", false},
      {R"([{}])", false},
      {R"({"last_position":{"P1":["1","2"]},"refresh_tailing":false})", false},
      {"", false},
      {R"({"last_position":{},"refresh_tailing":fa)", false},
  };
  for (const Case& c : cases) {
    auto positions = decode_log_positions(c.text);
    // ASSERT stops the loop at the first case whose readability is wrong, so the checks below run
    // only on the expected outcome.
    ASSERT_EQ(positions.ok(), c.readable) << c.text;
    if (!positions) continue;
    // When P1 is absent, get_timestamp gives an empty optional, which equals the case's default.
    EXPECT_EQ(positions->get_timestamp("P1"), c.p1) << c.text;
    EXPECT_EQ(positions->refresh_tailing, c.refresh_tailing) << c.text;
  }
}

TEST(LogPositionsFormat, SetPositionReplacesTheEntry) {
  LogPositions positions;
  EXPECT_FALSE(positions.get_timestamp("P1"));
  positions.set_position("P1", {"1"});
  positions.set_position("P1", {"2"});
  positions.set_position("P2", {"3"});
  EXPECT_EQ(positions.get_timestamp("P1"), "2");
  EXPECT_EQ(positions.get_timestamp("P2"), "3");
  EXPECT_EQ(positions.last_position.size(), 2u);
}

TEST_F(LogPositionsFiles, LoadOfAMissingFileCreatesDirectoryAndFile) {
  // A missing file is not an error here: load writes a default record and returns it.
  auto positions = LogPositions::load("P1", dir());
  ASSERT_TRUE(positions) << positions.error().message;
  EXPECT_TRUE(positions->last_position.empty());
  EXPECT_FALSE(positions->refresh_tailing);
  // Under umask 022 the new directory is 0750 and the file is 0640.
  EXPECT_EQ(mode(dir()), 0750u);
  EXPECT_EQ(mode(dir() / "P1.json"), 0640u);
  EXPECT_EQ(read(dir() / "P1.json"), R"({"last_position":{},"refresh_tailing":false})");
  // Only the positions file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(LogPositionsFiles, SaveKeepsAnExistingDirectoryModeAndReplacesTheFile) {
  fs::create_directories(dir());
  // The existing 0755 directory and 0600 file show which modes save keeps. The directory keeps its
  // mode, while the file comes back 0640 without the extra key, as a new file would.
  fs::permissions(dir(), fs::perms(0755), fs::perm_options::replace);
  std::ofstream(dir() / "P1.json") << R"({"last_position":{},"refresh_tailing":true,"old":1})";
  fs::permissions(dir() / "P1.json", fs::perms(0600), fs::perm_options::replace);

  auto positions = LogPositions::load("P1", dir());
  ASSERT_TRUE(positions) << positions.error().message;
  EXPECT_TRUE(positions->refresh_tailing);
  positions->set_position("P1", {"42"});
  ASSERT_TRUE(positions->save("P1", dir()));

  EXPECT_EQ(mode(dir()), 0755u);
  EXPECT_EQ(mode(dir() / "P1.json"), 0640u);
  EXPECT_EQ(read(dir() / "P1.json"), R"({"last_position":{"P1":{"timestamp":"42"}},"refresh_tailing":true})");
  // No temporary file is left behind after the save.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(LogPositionsFiles, UnreadableFileFailsToLoadAndIsLeftAlone) {
  fs::create_directories(dir());
  const std::string content = R"({"last_position":{}})";
  std::ofstream(dir() / "P1.json") << content;
  // The file lacks refresh_tailing, so decoding fails, and load neither rewrites nor removes it.
  EXPECT_FALSE(LogPositions::load("P1", dir()));
  EXPECT_EQ(read(dir() / "P1.json"), content);
}

TEST_F(LogPositionsFiles, IdsThatNameNoFileFailWithoutTouchingTheFileSystem) {
  // A parent step, a slash, a bare / and an id with an embedded NUL (a three-byte string) are all
  // refused before any directory is created.
  for (const std::string& id : {std::string("../P1"), std::string("a/b"), std::string("/"), std::string("P\0" "1", 3)}) {
    EXPECT_FALSE(LogPositions::load(id, dir())) << id;
    EXPECT_FALSE(LogPositions().save(id, dir())) << id;
  }
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(root_ / "programs" / "P1.json"));
}

TEST_F(LogPositionsFiles, DirectoryThatCannotHoldFilesIsAnError) {
  // The positions directory, or one of its parents, is a regular file.
  for (const fs::path& blocker : {dir(), dir().parent_path()}) {
    // Each round starts from nothing, then places a regular file where the directory or its parent
    // should be.
    fs::remove_all(root_ / "programs");
    fs::create_directories(blocker.parent_path());
    std::ofstream(blocker) << "x";
    EXPECT_FALSE(LogPositions().save("P1", dir())) << blocker;
    EXPECT_FALSE(LogPositions::load("P1", dir())) << blocker;
  }
}

TEST_F(LogPositionsFiles, ReaderRacingAWriterAlwaysSeesAWholeFile) {
  ASSERT_TRUE(LogPositions().save("P1", dir()));
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  // The writer saves 2000 times while this thread loads in a loop. Any load that fails counts as
  // seeing a partial file.
  std::thread writer([&] {
    // Contents of varying length, so that a torn read could not parse.
    for (int i = 0; i < 2000; ++i) {
      LogPositions positions;
      positions.set_position("P1", {std::string(static_cast<std::size_t>(1 + i % 40), '7')});
      positions.refresh_tailing = i % 2 == 0;
      if (!positions.save("P1", dir())) break;
      ++writes;
    }
    done = true;
  });
  int loads = 0;
  int failures = 0;
  while (!done) {
    auto positions = LogPositions::load("P1", dir());
    ++loads;
    // Only the first failure is reported, but every failure is counted.
    if (!positions && failures++ == 0) ADD_FAILURE() << positions.error().message;
  }
  writer.join();
  EXPECT_EQ(writes, 2000);
  EXPECT_GT(loads, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(LogPositionsFiles, UpdateStoresAMinuteBeforeTheLineAndUnfreezes) {
  // 12:00:01.5+02:00 is 10:00:01.5 UTC, which is 1714557601.5 s. One minute earlier is
  // 1714557541.5 s, stored as 1714557541500000 µs.
  agent::positions::update_log_position("P1", "2024-05-01T12:00:01.5+02:00", dir());
  EXPECT_EQ(read(dir() / "P1.json"),
            R"({"last_position":{"P1":{"timestamp":"1714557541500000"}},"refresh_tailing":false})");

  LogPositions frozen;
  frozen.refresh_tailing = true;
  ASSERT_TRUE(frozen.save("P2", dir()));
  // 10:00:00 UTC is 1714557600 s, and a minute earlier is 1714557540 s. The 0.9 µs fraction is
  // dropped, and update also clears the refresh_tailing that was set.
  agent::positions::update_log_position("P2", "2024-05-01T10:00:00.0000009Z", dir());  // below a microsecond: cut
  EXPECT_EQ(read(dir() / "P2.json"),
            R"({"last_position":{"P2":{"timestamp":"1714557540000000"}},"refresh_tailing":false})");
}

TEST_F(LogPositionsFiles, UpdateWithATimeThatIsNotRfc3339ChangesNothing) {
  agent::positions::update_log_position("P1", "2024-05-01T12:00:01.5+02:00", dir());
  const std::string before = read(dir() / "P1.json");
  // Refused in turn: words, a space instead of T, no zone, month 13, an empty fraction, a zone
  // without its colon, and empty text.
  for (const char* bad : {"yesterday", "2024-05-01 12:00", "2024-05-01T12:00:01", "2024-13-01T00:00:00Z",
                          "2024-05-01T12:00:01.Z", "2024-05-01T12:00:01+0200", ""}) {
    agent::positions::update_log_position("P1", bad, dir());
    EXPECT_EQ(read(dir() / "P1.json"), before) << bad;
  }
}

TEST_F(LogPositionsFiles, AdvanceMovesAnUnfrozenPositionOnlyAndKeepsAFrozenOne) {
  // On a missing file, advance creates it with the same minute-earlier value that update stores.
  agent::positions::advance_log_position("P1", "2024-05-01T10:00:01.5Z", dir());
  EXPECT_EQ(read(dir() / "P1.json"),
            R"({"last_position":{"P1":{"timestamp":"1714557541500000"}},"refresh_tailing":false})");

  LogPositions frozen;
  frozen.set_position("P2", {"1714557541500000"});
  frozen.refresh_tailing = true;
  ASSERT_TRUE(frozen.save("P2", dir()));
  const std::string before = read(dir() / "P2.json");
  // With refresh_tailing set, advance leaves the file byte for byte as it was, while update would
  // have rewritten it and cleared the flag.
  agent::positions::advance_log_position("P2", "2024-05-01T11:00:00Z", dir());
  EXPECT_EQ(read(dir() / "P2.json"), before);
}
