/*
 * Tests load_header_logo, which opens header-logo.png from the directory named by
 * PLOVANE_ASSETS_DIR. It returns a logo whose StreamedBody has its size fixed when the file is
 * opened. Reads keep coming from the file that was opened, even after a new upload renames another
 * file over its path. A file cut short mid-send ends the read with a logged warning, and a path
 * that is a directory or a FIFO is refused at load.
 */
#include "portal/header_logo.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

namespace agent::portal {
namespace {

// PLOVANE_ASSETS_DIR on a fresh directory while the test runs.
class StoredLogoTest : public testing::Test {
 protected:
  // The last argument 1 overwrites any earlier value, so each test sees only its own fresh
  // directory.
  void SetUp() override { ::setenv("PLOVANE_ASSETS_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("PLOVANE_ASSETS_DIR"); }

  // As an upload stores it: a new file renamed over the old one.
  void store(std::string_view bytes) {
    // Writing a new file and renaming it over the old path replaces the directory entry, while a
    // descriptor already open on the old file still reads the old bytes.
    std::ofstream(dir_.path() / "new.png", std::ios::binary) << bytes;
    std::filesystem::rename(dir_.path() / "new.png", dir_.path() / "header-logo.png");
    // The manifest records the byte count of the stored content.
    std::ofstream(dir_.path() / "assets.json")
        << encode_manifest({{"header-logo", AssetEntry{"png", "image/png", std::string(64, 'a'), bytes.size(), "t"}}});
  }

  test_support::TempDir dir_{"header_logo_test"};
};

// Reads until body.size() bytes have arrived or a read fails or returns zero. Each read asks for
// at most piece_size bytes of the 4096-byte buffer.
boost::asio::awaitable<std::string> read_all(StreamedBody& body, std::size_t piece_size) {
  std::string bytes;
  std::array<char, 4096> piece;
  while (bytes.size() < body.size()) {
    auto got = co_await body.read(std::span(piece).first(piece_size));
    if (!got || *got == 0) break;
    bytes.append(piece.data(), *got);
  }
  co_return bytes;
}

TEST_F(StoredLogoTest, IsSentInPiecesAsTheFileWasWhenOpened) {
  const std::string first(10'000, 'x');
  store(first);
  auto logo = load_header_logo();
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->content->size(), first.size());
  // A new upload renames a new file into place while the old one is being sent.
  store(std::string(20'000, 'y'));
  // The 10000 bytes of x arrive in reads of 3000, 3000, 3000 and 1000, untouched by the 20000-byte
  // file now at the path.
  EXPECT_TRUE(test_support::run_coroutine(read_all(*logo->content, 3000)) == first);
}

TEST_F(StoredLogoTest, AFileCutShortWhileItIsSentFailsTheReadWithAWarning) {
  store(std::string(10'000, 'x'));
  auto logo = load_header_logo();
  ASSERT_TRUE(logo);
  ::truncate((dir_.path() / "header-logo.png").c_str(), 4000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(test_support::run_coroutine(read_all(*logo->content, 4096)).size(), 4000u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Manifest lists a header logo but"), std::string::npos) << log;
  EXPECT_NE(log.find("is unreadable: it ends after 4000 of 10000 bytes"), std::string::npos) << log;
}

TEST_F(StoredLogoTest, SomethingThatIsNotARegularFileIsNotServed) {
  store("abc");
  std::filesystem::remove(dir_.path() / "header-logo.png");
  std::filesystem::create_directory(dir_.path() / "header-logo.png");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_header_logo());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is unreadable: Is a directory"), std::string::npos);
  std::filesystem::remove(dir_.path() / "header-logo.png");
  // Opening a FIFO for reading would normally block until a writer appears, so this load must
  // return without one.
  ASSERT_EQ(::mkfifo((dir_.path() / "header-logo.png").c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_header_logo());  // and does not wait for a writer
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is unreadable: "), std::string::npos);
}

}  // namespace
}  // namespace agent::portal
