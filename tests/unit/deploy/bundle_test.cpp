#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "deploy/bundle.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace agent::deploy;

namespace {

struct Entry {
  std::string name;
  std::string content;
  enum Kind { File, Folder, Symlink } kind = File;
};

// A ZIP archive written by libarchive; `deflate` compresses the file entries.
void write_zip(const fs::path& path, const std::vector<Entry>& entries, bool deflate = true) {
  struct archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  archive_write_set_options(zip, deflate ? "zip:compression=deflate" : "zip:compression=store");
  ASSERT_EQ(archive_write_open_filename(zip, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == Entry::Folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == Entry::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0600);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(zip, entry), ARCHIVE_OK) << e.name;
    if (e.kind == Entry::File) archive_write_data(zip, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(zip);
  archive_write_free(zip);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every path under `root`, relative, with "/" after folders.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) name += "/";
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    programs_ = root_ / "programs";
    fs::create_directory(programs_);
    folder_ = programs_ / "prog-1";
    fs::create_directory(folder_);
  }
  // Extracts and returns the log lines.
  std::string extract(const std::vector<Entry>& entries, bool& ok, ExtractionLimits limits = {}, bool deflate = true) {
    write_zip(root_ / "bundle.zip", entries, deflate);
    testing::internal::CaptureStderr();
    ok = extract_bundle(root_ / "bundle.zip", folder_, "prog-1", limits);
    return testing::internal::GetCapturedStderr();
  }

  const test_support::TempDir temp_{"bundle"};
  const fs::path root_ = temp_.path();
  fs::path programs_, folder_;
};

}  // namespace

TEST(BundleNames, EntryNameRules) {
  for (const char* name : {"a.txt", "a/b/c.txt", "a/../b.txt", "./a", "a/./b/", "dir/", "a\\..\\..\\x", "..a", "a.."}) {
    EXPECT_TRUE(is_safe_entry_name(name)) << name;
  }
  for (const char* name : {"../evil", "/etc/x", "a/../../x", "a//../../x", "a/b/../../..", "..", "", ".", "./", "//"}) {
    EXPECT_FALSE(is_safe_entry_name(name)) << name;
  }
  EXPECT_FALSE(is_safe_entry_name(std::string("a\0b", 3)));
}

TEST(BundleNames, ProgramIdsThatNameAFolder) {
  EXPECT_TRUE(names_a_program_folder("prog-1"));
  EXPECT_TRUE(names_a_program_folder("..."));
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "/", "log_positions", std::string("a\0b", 3)}) {
    EXPECT_FALSE(names_a_program_folder(id)) << id;
  }
}

TEST(BundleNames, TrailingSlash) {
  EXPECT_EQ(ensure_trailing_slash(""), "");
  EXPECT_EQ(ensure_trailing_slash("registry.example/"), "registry.example/");
  EXPECT_EQ(ensure_trailing_slash("registry.example\\"), "registry.example\\");
  EXPECT_EQ(ensure_trailing_slash("registry.example"), "registry.example/");
  EXPECT_EQ(ensure_trailing_slash("caf\xc3\xa9"), "caf\xc3\xa9/");
  EXPECT_EQ(get_program_base_path(), "/opt/plovane/programs/");
}

TEST_F(BundleTest, RecreateDirectoryEmptiesTheFolderAndNeedsItsParent) {
  std::ofstream(folder_ / "old.txt") << "old";
  ASSERT_TRUE(recreate_directory(folder_));
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_FALSE(recreate_directory(root_ / "missing" / "prog-1"));
  EXPECT_TRUE(recreate_directory(root_ / "fresh"));
}

TEST_F(BundleTest, ExtractsFilesAndFoldersAndSkipsWhatCouldLeaveTheFolder) {
  bool ok = false;
  const std::string log = extract(
      {
          {"a/b/c.txt", "deep"},
          {"../evil", "x"},
          {"a//../../x", "x"},
          {"link", "/etc/passwd", Entry::Symlink},
          {"empty/", "", Entry::Folder},
          {"top.txt", "top"},
      },
      ok);
  ASSERT_TRUE(ok) << log;
  EXPECT_EQ(tree(folder_), (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt", "empty/", "top.txt"}));
  EXPECT_EQ(read_file(folder_ / "a/b/c.txt"), "deep");
  EXPECT_EQ(read_file(folder_ / "top.txt"), "top");
  EXPECT_FALSE(fs::exists(programs_ / "evil"));
  EXPECT_FALSE(fs::exists(programs_ / "x"));
  for (const char* skipped : {"../evil", "a//../../x", "link"}) {
    EXPECT_NE(log.find(fmt::format("Skipping potentially unsafe or invalid path in zip: '{}' for program prog-1", skipped)),
              std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("Extracting file: '" + folder_.string() + "/a/b/c.txt' for program prog-1"), std::string::npos);
  EXPECT_NE(log.find("Creating directory: '" + folder_.string() + "/empty/' for program prog-1"), std::string::npos);
  EXPECT_NE(log.find("File extraction complete for program prog-1"), std::string::npos);
  // Modes come from the process, not from the archive.
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "top.txt").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(BundleTest, StoredEntriesAndAnEmptyArchive) {
  bool ok = false;
  extract({{"stored.txt", "plain"}}, ok, {}, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_file(folder_ / "stored.txt"), "plain");
  fs::remove_all(folder_);
  fs::create_directory(folder_);
  const std::string log = extract({}, ok);
  EXPECT_TRUE(ok) << log;
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(BundleTest, LimitsOnUnpackedBytesAndEntriesFailTheStep) {
  bool ok = true;
  std::string log = extract({{"small.txt", "12345"}, {"bomb.txt", std::string(5000, 'z')}}, ok, {1000, 100});
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Failed to copy content to file '" + folder_.string() +
                     "/bomb.txt': the bundle unpacks to more than 1000 bytes"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file(folder_ / "small.txt"), "12345");
  ok = true;
  log = extract({{"1", "a"}, {"2", "b"}, {"3", "c"}}, ok, {1000, 2});
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Failed to get file at index 2 from zip for program prog-1: the bundle holds more than 2 entries"),
            std::string::npos)
      << log;
}

TEST_F(BundleTest, ADamagedArchiveFailsToOpen) {
  std::ofstream(root_ / "bundle.zip") << "this is not a zip archive at all";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(extract_bundle(root_ / "bundle.zip", folder_, "prog-1", {}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to open ZIP archive for program prog-1: "), std::string::npos) << log;
}
