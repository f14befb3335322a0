/*
 * Tests bundle extraction from end to end. Archives are written with libarchive or built byte by
 * byte by build_zip, opened with open_archive_file or archive_in_memory, and passed to
 * extract_bundle. The call also takes the program folder shown in log lines, the program ID,
 * ExtractionLimits and a BundleFolder that receives folders and files. DiskFolder writes into a
 * real directory, while RecordingFolder keeps everything in memory. Name checks, the staged
 * replacement of a program folder and the removal of leftovers from interrupted deployments are
 * tested as well, with log lines read from captured stderr.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "deploy/bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace fs = std::filesystem;
using namespace agent::deploy;
using test_support::build_zip;
using test_support::ZipBuildEntry;

namespace {

// One entry for write_zip. For a File, `content` is its data; for a Symlink it is the link target;
// for a Folder it is ignored.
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
      // Files are stored with mode 0600, which the first extraction test then shows is not applied
      // on disk.
      archive_entry_set_perm(entry, 0600);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(zip, entry), ARCHIVE_OK) << e.name;
    // Only regular files carry data; folders and symlinks are written as headers alone.
    if (e.kind == Entry::File) archive_write_data(zip, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(zip);
  archive_write_free(zip);
}

std::string read_file(const fs::path& path) {
  // A missing file yields an empty string, because nothing is inserted from a stream that failed
  // to open.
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
  // Sorting makes comparisons independent of the order in which directories are iterated.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a new temporary root holding programs/prog-1, the folder that extraction normally
// targets.
class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    programs_ = root_ / "programs";
    fs::create_directory(programs_);
    folder_ = programs_ / "prog-1";
    fs::create_directory(folder_);
  }
  // Extracts the archive libarchive writes of `entries` and returns the log lines.
  std::string extract(const std::vector<Entry>& entries, bool& ok, ExtractionLimits limits = {}, bool deflate = true) {
    write_zip(root_ / "bundle.zip", entries, deflate);
    auto archive = open_archive_file(root_ / "bundle.zip");
    EXPECT_TRUE(archive);
    DiskFolder disk(folder_);
    testing::internal::CaptureStderr();
    // folder_ is both the folder named in log lines and the DiskFolder's target here.
    ok = extract_bundle(**archive, folder_, "prog-1", limits, disk);
    return testing::internal::GetCapturedStderr();
  }
  // Extracts an archive given as bytes into `into` (the program's folder when empty).
  std::string extract_bytes(const std::string& bytes, bool& ok, ExtractionLimits limits = {}, fs::path into = {}) {
    const auto archive = archive_in_memory(bytes);
    DiskFolder disk(into.empty() ? folder_ : into);
    testing::internal::CaptureStderr();
    // folder_ stays the path shown in log lines even when `into` sends the files elsewhere, which
    // the staging test relies on.
    ok = extract_bundle(*archive, folder_, "prog-1", limits, disk);
    return testing::internal::GetCapturedStderr();
  }

  // temp_ is declared before root_, so it is constructed first and root_ can be initialised from
  // its path.
  const test_support::TempDir temp_{"bundle"};
  const fs::path root_ = temp_.path();
  fs::path programs_, folder_;
};

}  // namespace

TEST(BundleNames, EntryNameRules) {
  // Names that stay inside the folder pass even with "..", "." or empty segments. A backslash is
  // not a separator, so "a\..\..\x" is one plain name, and "..a" and "a.." are ordinary names.
  for (const char* name : {"a.txt", "a/b/c.txt", "a/../b.txt", "./a", "a/./b/", "dir/", "a\\..\\..\\x", "..a", "a.."}) {
    EXPECT_TRUE(is_safe_entry_name(name)) << name;
  }
  // Refused: any name that climbs above the root at some point, absolute paths, and names that are
  // empty or resolve to the root itself.
  for (const char* name : {"../evil", "/etc/x", "a/../../x", "a//../../x", "a/b/../../..", "..", "", ".", "./", "//"}) {
    EXPECT_FALSE(is_safe_entry_name(name)) << name;
  }
  // A name with an embedded NUL is refused even though the bytes before it would pass.
  EXPECT_FALSE(is_safe_entry_name(std::string("a\0b", 3)));
}

TEST(BundleNames, ProgramIdsThatNameAFolder) {
  EXPECT_TRUE(names_a_program_folder("prog-1"));
  EXPECT_TRUE(names_a_program_folder("..."));
  // Refused IDs are the empty name, "." and "..", anything with a slash or NUL, and names the
  // programs folder uses for other things: log_positions and the .bundle- and .staging- prefixes.
  // "..." is an ordinary name.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "/", "log_positions", ".bundle-x1",
                                                        ".staging-x1", std::string("a\0b", 3)}) {
    EXPECT_FALSE(names_a_program_folder(id)) << id;
  }
}

TEST(BundleNames, TrailingSlash) {
  // An empty string stays empty, and a trailing "/" or "\" counts as already present. Otherwise
  // "/" is appended and bytes above ASCII are left alone.
  EXPECT_EQ(ensure_trailing_slash(""), "");
  EXPECT_EQ(ensure_trailing_slash("registry.example/"), "registry.example/");
  EXPECT_EQ(ensure_trailing_slash("registry.example\\"), "registry.example\\");
  EXPECT_EQ(ensure_trailing_slash("registry.example"), "registry.example/");
  EXPECT_EQ(ensure_trailing_slash("caf\xc3\xa9"), "caf\xc3\xa9/");
  EXPECT_EQ(get_program_base_path(), "/opt/plovane/programs/");
}

TEST(BundleNames, ShownNamesEscapeControlCharactersOnly) {
  // Control bytes such as NUL, newline and DEL become \xNN in lower-case hex, 15 bytes in all
  // here. Bytes from 0x80 up and backslashes pass unchanged, so a real "\x" in a name looks the
  // same as an escape.
  EXPECT_EQ(shown_entry_name(std::string("evil\0.txt\nline\x7f", 15)), "evil\\x00.txt\\x0aline\\x7f");
  EXPECT_EQ(shown_entry_name("caf\xc3\xa9 \x82 \\x.txt"), "caf\xc3\xa9 \x82 \\x.txt");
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
  // Only the nested file, the empty folder and top.txt are created. The two climbing names and the
  // symlink are each skipped with a log line instead of failing the step.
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
  // The umask can only be read by setting it, so it is set to 0 and restored at once. The stored
  // 0600 is ignored, and the file gets 0666 minus the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(BundleTest, StoredEntriesAndAnEmptyArchive) {
  bool ok = false;
  // Passing false writes the entry uncompressed (store), so the stored path of the reader is
  // covered too.
  extract({{"stored.txt", "plain"}}, ok, {}, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_file(folder_ / "stored.txt"), "plain");
  fs::remove_all(folder_);
  fs::create_directory(folder_);
  // An archive with no entries succeeds and creates nothing.
  const std::string log = extract({}, ok);
  EXPECT_TRUE(ok) << log;
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(BundleTest, LimitsOnUnpackedBytesAndEntriesFailTheStep) {
  bool ok = true;
  // The limits are 1000 unpacked bytes and 100 entries. small.txt adds 5 bytes and fits, but
  // bomb.txt's 5000 bytes take the total past 1000, so that entry fails the step while small.txt
  // stays written.
  std::string log = extract({{"small.txt", "12345"}, {"bomb.txt", std::string(5000, 'z')}}, ok, {1000, 100});
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Failed to copy content to file '" + folder_.string() +
                     "/bomb.txt': the bundle unpacks to more than 1000 bytes"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file(folder_ / "small.txt"), "12345");
  // Too many entries: refused from the end record, before any entry.
  fs::remove_all(folder_);
  fs::create_directory(folder_);
  ok = true;
  // Three entries against a limit of 2 are refused when the archive is opened, so the folder stays
  // empty.
  log = extract({{"1", "a"}, {"2", "b"}, {"3", "c"}}, ok, {1000, 2});
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Failed to open ZIP archive for program prog-1: the bundle holds 3 entries, more than the 2 allowed"),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(BundleTest, ADamagedArchiveFailsToOpen) {
  bool ok = true;
  const std::string log = extract_bytes("this is not a zip archive at all", ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Failed to open ZIP archive for program prog-1: it is not a ZIP archive"), std::string::npos) << log;
}

// Every name as the archive stores it, flagged as UTF-8 or not, in whatever locale the process
// runs: the C locale, which the agent never changes, and a UTF-8 one, where the ZIP reader would
// recompose a decomposed name.
TEST_F(BundleTest, NamesComeThroughByteForByteWhateverTheLocale) {
  // Entries given a trailing 0 have all general-purpose flags cleared, so their names carry no
  // UTF-8 flag (bit 0x0800). The others are built with the builder's default flags.
  const std::vector<ZipBuildEntry> entries{
      {"plain.txt", "p"},
      {"caf\xc3\xa9.txt", "composed"},
      {"cafe\xcc\x81.txt", "decomposed"},
      {"donn\xc3\xa9" "es/ok.txt", "folder"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", "japanese"},
      {"caf\x82.txt", "code page 437", 0, std::nullopt, 0},
      {"\x93\xfa\x96{.txt", "shift jis", 0, std::nullopt, 0},
  };
  // The folder of the nested entry is listed on its own as well, since creating its file creates
  // it.
  std::vector<std::string> expected{"plain.txt", "caf\xc3\xa9.txt", "cafe\xcc\x81.txt", "donn\xc3\xa9" "es/",
                                    "donn\xc3\xa9" "es/ok.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt", "caf\x82.txt",
                                    "\x93\xfa\x96{.txt"};
  std::sort(expected.begin(), expected.end());
  for (const char* locale : {"C", "C.UTF-8"}) {
    // A locale that cannot be set is skipped rather than failing the test.
    if (::setlocale(LC_ALL, locale) == nullptr) continue;  // not installed here
    const fs::path into = programs_ / locale;
    fs::create_directory(into);
    bool ok = false;
    const std::string log = extract_bytes(build_zip(entries), ok, {}, into);
    ::setlocale(LC_ALL, "C");
    ASSERT_TRUE(ok) << locale << "\n" << log;
    EXPECT_EQ(tree(into), expected) << locale;
    // The decomposed name must still open under its own bytes, which shows it was not recomposed.
    EXPECT_EQ(read_file(into / "cafe\xcc\x81.txt"), "decomposed");
    EXPECT_EQ(log.find("Skipping"), std::string::npos) << log;
  }
}

TEST_F(BundleTest, NamesWithANulAreSkippedWhole) {
  bool ok = false;
  const std::string log = extract_bytes(
      build_zip({{"ok.txt", "real"}, {std::string("evil\0.txt", 9), "evil"}, {std::string("ok.txt\0../../x", 14), "evil"}}),
      ok);
  ASSERT_TRUE(ok) << log;
  // Names with a NUL are dropped whole, not cut at the NUL. Cutting "ok.txt\0../../x" would give
  // ok.txt and overwrite "real" with "evil".
  EXPECT_EQ(tree(folder_), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(read_file(folder_ / "ok.txt"), "real");
  for (const char* shown : {"evil\\x00.txt", "ok.txt\\x00../../x"}) {
    EXPECT_NE(log.find(fmt::format("Skipping potentially unsafe or invalid path in zip: '{}' for program prog-1", shown)),
              std::string::npos)
        << log;
  }
}

// An entry the reader cannot decode fails the step as that entry, after the ones before it.
TEST_F(BundleTest, EntriesTheReaderCannotDecodeFailAtTheirIndex) {
  struct Case {
    const char* what;
    ZipBuildEntry entry;
    std::string reason;
  };
  // The third ZipBuildEntry field is the compression method (6 here), the fourth a CRC to store in
  // place of the true one, and the fifth the flags, where bit 0x0001 marks the entry as encrypted.
  const std::vector<Case> cases{
      {"implode", {"imploded.txt", "not really imploded", 6}, "Unsupported ZIP compression method (6: imploded)"},
      {"bad checksum", {"bad.txt", "content", 0, 0x12345678}, "ZIP bad CRC"},
      {"encrypted", {"secret.txt", "content", 0, std::nullopt, 0x0801}, "the entry is encrypted"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    bool ok = true;
    // Each case puts a good entry at index 0, so the failure must name index 1 and first.txt must
    // already be written.
    const std::string log = extract_bytes(build_zip({{"first.txt", "kept"}, c.entry}), ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(log.find("Failed to get file at index 1 from zip for program prog-1: " + c.reason), std::string::npos)
        << c.what << "\n" << log;
    EXPECT_EQ(log.find("Failed to copy content"), std::string::npos) << log;
    EXPECT_EQ(read_file(folder_ / "first.txt"), "kept");
  }
  // An entry whose record points at no local header.
  std::string archive = build_zip({{"a.txt", "content"}});
  // With no prefix the first local header starts at offset 0, so changing its first byte breaks
  // the header that entry 0's record points to.
  archive[0] = 'X';
  bool ok = true;
  const std::string log = extract_bytes(archive, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Failed to get file at index 0 from zip for program prog-1: its local header is damaged"),
            std::string::npos)
      << log;
}

TEST_F(BundleTest, Zip64AndSelfExtractingArchives) {
  const std::vector<ZipBuildEntry> entries{
      {"a/b.txt", "zip64 entry"}, {"c/", "", 0, std::nullopt, 0x0800, 040755}, {"empty.txt", ""}};
  // Two layouts are tried: ZIP64 records, and 1000 '#' bytes placed before the archive the way a
  // self-extracting stub would be, so the entries do not start at offset 0.
  for (const auto& options : {test_support::ZipBuildOptions{.zip64 = true},
                              test_support::ZipBuildOptions{.prefix = std::string(1000, '#')}}) {
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    bool ok = false;
    const std::string log = extract_bytes(build_zip(entries, options), ok);
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(tree(folder_), (std::vector<std::string>{"a/", "a/b.txt", "c/", "empty.txt"}));
    EXPECT_EQ(read_file(folder_ / "a/b.txt"), "zip64 entry");
    EXPECT_EQ(read_file(folder_ / "empty.txt"), "");
  }
}

// The log lines name the program's folder, wherever the files go.
TEST_F(BundleTest, LogLinesNameTheProgramFolderWhileTheFilesGoElsewhere) {
  const fs::path staging = programs_ / ".staging-1";
  fs::create_directory(staging);
  bool ok = false;
  const std::string log = extract_bytes(build_zip({{"d/f.txt", "x"}}), ok, {}, staging);
  ASSERT_TRUE(ok) << log;
  EXPECT_EQ(tree(staging), (std::vector<std::string>{"d/", "d/f.txt"}));
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_NE(log.find("Starting file extraction to '" + folder_.string() + "' for program prog-1"), std::string::npos);
  EXPECT_NE(log.find("Extracting file: '" + folder_.string() + "/d/f.txt' for program prog-1"), std::string::npos);
  // The staging path must never appear in any log line.
  EXPECT_EQ(log.find(staging.string()), std::string::npos) << log;
}

TEST_F(BundleTest, AStagedBundleTakesTheFoldersPlaceOrLeavesNothing) {
  std::ofstream(folder_ / "old.txt") << "version 1";
  const fs::path staging = programs_ / ".staging-1";
  fs::create_directory(staging);
  std::ofstream(staging / "new.txt") << "version 2";
  {
    StagedBundle staged(staging, folder_);
    // put_in_place gives the target the staging folder's contents, drops the old old.txt and
    // removes the staging folder.
    ASSERT_TRUE(staged.put_in_place());
  }
  EXPECT_EQ(tree(folder_), std::vector<std::string>{"new.txt"});
  EXPECT_FALSE(fs::exists(staging));

  // No folder yet: the staging folder becomes it.
  fs::create_directory(staging);
  {
    StagedBundle staged(staging, programs_ / "prog-2");
    ASSERT_TRUE(staged.put_in_place());
  }
  EXPECT_TRUE(fs::is_directory(programs_ / "prog-2"));
  EXPECT_FALSE(fs::exists(staging));

  // Never put in place: the folder stays as it was and the staging folder goes.
  fs::create_directory(staging);
  std::ofstream(staging / "other.txt") << "version 3";
  {
    StagedBundle staged(staging, folder_);
    // After the move only one StagedBundle owns the staging folder. Since it was never put in
    // place, destroying both removes the staging folder and leaves the target untouched.
    StagedBundle moved(std::move(staged));
  }
  EXPECT_EQ(tree(folder_), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(read_file(folder_ / "new.txt"), "version 2");
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(BundleTest, LeftoversOfInterruptedDeploymentsAreRemoved) {
  fs::create_directories(programs_ / "log_positions");
  fs::create_directories(programs_ / ".staging-0a1b2c3d" / "app");
  std::ofstream(programs_ / ".staging-0a1b2c3d" / "app" / "main.py") << "half";
  std::ofstream(programs_ / ".bundle-Xy12Zq") << "PK";
  std::ofstream(folder_ / ".bundle-inside-a-program") << "the program's own";
  std::ofstream(programs_ / ".bundled") << "not a leftover";
  testing::internal::CaptureStderr();
  // Only .staging- and .bundle- entries directly inside the programs folder are removed.
  // log_positions, ".bundled" (no dash) and a .bundle- file inside a program folder all stay.
  remove_deployment_leftovers(programs_);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tree(programs_), (std::vector<std::string>{".bundled", "log_positions/", "prog-1/",
                                                       "prog-1/.bundle-inside-a-program"}));
  EXPECT_NE(log.find("Removed '" + (programs_ / ".bundle-Xy12Zq").string() + "', left by an interrupted deployment"),
            std::string::npos)
      << log;
  testing::internal::CaptureStderr();
  // A folder that does not exist is not an error and writes nothing to stderr.
  remove_deployment_leftovers(root_ / "missing");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

namespace {

// Records what the extraction asks of a folder.
class RecordingFolder final : public BundleFolder {
 public:
  // Folder paths in the order they were requested, as the strings passed in.
  std::vector<std::string> folders;
  std::map<std::string, std::string> files;

  // Answers only from what this object has recorded, never from the disk.
  bool exists(const fs::path& path) override {
    return files.count(path.string()) > 0 ||
           std::find(folders.begin(), folders.end(), path.string()) != folders.end();
  }
  agent::Status create_folders(const fs::path& path) override {
    folders.push_back(path.string());
    return agent::Ok{};
  }
  agent::Result<std::unique_ptr<BundleFile>> create_file(const fs::path& path) override {
    struct Recorded final : BundleFile {
      explicit Recorded(std::string& content) : content(content) {}
      agent::Status append(std::string_view bytes) override {
        content.append(bytes);
        return agent::Ok{};
      }
      std::string& content;
    };
    // files[path] inserts an empty string for a new path. Recorded keeps a reference to that
    // value, which stays valid because std::map never moves its nodes when others are inserted.
    return std::unique_ptr<BundleFile>(std::make_unique<Recorded>(files[path.string()]));
  }
};

}  // namespace

TEST_F(BundleTest, AnArchiveInMemoryGoesThroughTheSameRules) {
  write_zip(root_ / "bundle.zip", {{"a/b/c.txt", "deep"}, {"../evil", "x"}, {"empty/", "", Entry::Folder}});
  RecordingFolder folder;
  const std::string bytes = read_file(root_ / "bundle.zip");
  testing::internal::CaptureStderr();
  // "/programs/prog-1" only appears in log lines; the folder receives paths relative to the
  // archive.
  const bool ok = extract_bundle(*archive_in_memory(bytes), "/programs/prog-1", "prog-1", {}, folder);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << log;
  // For a file entry only its parent "a/b" is created, while the folder entry "empty/" keeps its
  // trailing slash. The "../evil" entry reaches the folder in no form.
  EXPECT_EQ(folder.folders, (std::vector<std::string>{"a/b", "empty/"}));
  EXPECT_EQ(folder.files, (std::map<std::string, std::string>{{"a/b/c.txt", "deep"}}));
  EXPECT_NE(log.find("Skipping potentially unsafe or invalid path in zip: '../evil' for program prog-1"), std::string::npos);

  // The archive of no entries is an empty bundle.
  RecordingFolder empty;
  const std::string no_entries("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  EXPECT_TRUE(extract_bundle(*archive_in_memory(no_entries), "/programs/prog-1", "prog-1", {}, empty));
  EXPECT_TRUE(empty.folders.empty() && empty.files.empty());
}
