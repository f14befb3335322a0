/*
 * Tests for writing owner-only files, checking `replace_file_atomically` and
 * `create_owner_only_file`. The fixture gives each test a fresh directory and removes it
 * afterwards. Helpers write files with a chosen mode, read bytes back exactly, and read modes
 * without following links. The tests check several things: byte-exact contents, mode 0600, a
 * directory that ends up holding only the expected entries, links that are replaced rather than
 * followed, and the system error text on failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "os/files.hpp"

namespace fs = std::filesystem;
namespace os = agent::os;

namespace {

class OwnerOnlyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so concurrent runs and separate tests never
    // share a directory; `remove_all` first clears anything a crashed earlier run left there.
    dir_ = fs::path(::testing::TempDir()) /
           ("owner-only-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  static std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Permissions are set after writing, so modes such as 0400 still let the fixture fill the file
  // first; binary mode keeps every byte as given.
  static void write(const fs::path& file, const std::string& text, fs::perms mode) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, mode);
  }
  // `lstat` reports a symlink's own mode rather than its target's; masking with 07777 drops the
  // file-type bits, so a regular file at 0100600 yields 0600.
  static unsigned mode_of(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0);
    return status.st_mode & 07777;
  }

  fs::path dir_;
};

// Bytes that a text-mode write or a C string would change.
constexpr char SECRET_BYTES[] = "[Interface]\nPrivateKey = a\0b\r\n\xff";
// Passing the length keeps the embedded NUL and the bytes after it, and the minus one drops only
// the terminator.
const std::string SECRET(SECRET_BYTES, sizeof SECRET_BYTES - 1);

}  // namespace

TEST_F(OwnerOnlyFiles, ReplacementLeavesExactlyTheNewBytesWithTheModeAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> before;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"longer, world-readable", [](const fs::path& p) { write(p, std::string(500, 'x'), fs::perms(0644)); }},
      {"read-only for its owner", [](const fs::path& p) { write(p, "old", fs::perms(0400)); }},
      {"empty, group-writable", [](const fs::path& p) { write(p, "", fs::perms(0660)); }},
      {"a FIFO without a reader", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  // Every prior state is tried with and without the durable flag; the path is removed first, so
  // each case starts from nothing.
  for (const auto& c : cases) {
    for (const bool durable : {false, true}) {
      SCOPED_TRACE(c.name + (durable ? ", durable" : ""));
      const auto file = path("plovane0.conf");
      fs::remove(file);
      // For the FIFO case, opening it for writing with no reader would block, so the case passes
      // only when the old path is replaced rather than written into.
      c.before(file);
      const auto written = os::replace_file_atomically(file, SECRET, 0600, durable);
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(content_of(file), SECRET);
      EXPECT_EQ(mode_of(file), 0600u);
      // A count of one means no temporary file was left beside the target.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(OwnerOnlyFiles, ReplacementPutsAFileInPlaceOfALinkAndNeverFollowsIt) {
  const auto target = path("target");
  write(target, "untouched", fs::perms(0644));
  const auto link = path("link");
  fs::create_symlink(target, link);
  const auto dangling = path("dangling");
  fs::create_symlink(path("nowhere"), dangling);
  for (const auto& file : {link, dangling}) {
    SCOPED_TRACE(file.string());
    const auto written = os::replace_file_atomically(file, SECRET, 0600, true);
    ASSERT_TRUE(written) << written.error().message;
    // `symlink_status` inspects the path itself, so this fails if the link still stands.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(content_of(file), SECRET);
  }
  EXPECT_EQ(content_of(target), "untouched");
  EXPECT_EQ(mode_of(target), 0644u);
  // The dangling link's target was never created, showing the write did not go through the link.
  EXPECT_FALSE(fs::exists(path("nowhere")));
}

TEST_F(OwnerOnlyFiles, AFailedReplacementLeavesTheOldFileWholeAndNoTemporaryFile) {
  // A directory in the target's place: everything works up to the rename.
  const auto directory = path("directory");
  fs::create_directory(directory);
  const auto over_directory = os::replace_file_atomically(directory, SECRET, 0600, true);
  ASSERT_FALSE(over_directory);
  EXPECT_NE(over_directory.error().message.find("cannot replace " + directory.string() + ": Is a directory"),
            std::string::npos)
      << over_directory.error().message;
  EXPECT_TRUE(fs::is_directory(directory));
  // Only the directory remains, so the temporary file written before the failed rename was
  // removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A directory that can't take the temporary file. (The full disk is shown end to end.)
  const auto missing = path("missing") / "plovane0.conf";
  // The parent directory does not exist, so creating the temporary file is what fails.
  const auto no_directory = os::replace_file_atomically(missing, SECRET, 0600, true);
  ASSERT_FALSE(no_directory);
  EXPECT_NE(no_directory.error().message.find("cannot create a file in " + missing.parent_path().string() +
                                              ": No such file or directory"),
            std::string::npos)
      << no_directory.error().message;
}

TEST_F(OwnerOnlyFiles, CreateMakesANewFileOnly) {
  const auto fresh = path("fresh.sh");
  ASSERT_TRUE(os::create_owner_only_file(fresh, SECRET));
  EXPECT_EQ(content_of(fresh), SECRET);
  EXPECT_EQ(mode_of(fresh), 0600u);

  const auto existing = path("existing");
  write(existing, "kept", fs::perms(0644));
  const auto dangling = path("dangling");
  fs::create_symlink(path("planted"), dangling);
  for (const auto& file : {existing, dangling}) {
    SCOPED_TRACE(file.string());
    const auto created = os::create_owner_only_file(file, SECRET);
    ASSERT_FALSE(created);
    // Error 17 is EEXIST; the dangling link counts as existing, so nothing is created at `planted`
    // through it.
    EXPECT_NE(created.error().message.find("File exists (os error 17)"), std::string::npos) << created.error().message;
  }
  EXPECT_EQ(content_of(existing), "kept");
  EXPECT_FALSE(fs::exists(path("planted")));
}
