// A program bundle unpacked through the extraction rules into a folder kept in memory, which
// records every folder and file the extraction asks for (the disk would make each run a
// thousand times slower). Properties: every path asked for lies inside the program's folder,
// files and folders never take each other's place, and the unpacked bytes and the files stay
// within the limits.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "deploy/bundle_extraction.hpp"
#include "fuzz_check.hpp"

using namespace agent;
namespace fs = std::filesystem;

namespace {

constexpr deploy::ExtractionLimits LIMITS{.total_bytes = 64 * 1024, .entries = 32};
const fs::path FOLDER = "/programs/p1";

// The path as the file system would reach it, without "." and ".." parts or a trailing "/".
fs::path resolved(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

bool is_inside_folder(const fs::path& path) {
  const auto [end, _] = std::mismatch(FOLDER.begin(), FOLDER.end(), path.begin(), path.end());
  return end == FOLDER.end();
}

class MemoryFolder final : public deploy::BundleFolder {
 public:
  std::set<fs::path> folders{FOLDER};
  std::map<fs::path, std::uint64_t> files;  // their sizes: the content itself tells nothing here

  bool exists(const fs::path& relative) override {
    const fs::path at = checked(relative);
    return folders.count(at) > 0 || files.count(at) > 0;
  }

  Status create_folders(const fs::path& relative) override {
    const fs::path at = checked(relative);
    fs::path step;
    for (const auto& part : at) {
      step /= part;
      if (files.count(step) > 0) return Error{"Not a directory"};
      if (is_inside_folder(step)) folders.insert(step);
    }
    return Ok{};
  }

  Result<std::unique_ptr<deploy::BundleFile>> create_file(const fs::path& relative) override {
    const fs::path at = checked(relative);
    if (folders.count(at) > 0) return Error{"Is a directory"};
    if (folders.count(at.parent_path()) == 0) return Error{"No such file or directory"};
    std::uint64_t& content = files[at];
    content = 0;
    return std::unique_ptr<deploy::BundleFile>(std::make_unique<File>(content));
  }

 private:
  class File final : public deploy::BundleFile {
   public:
    explicit File(std::uint64_t& size) : size_(size) {}
    Status append(std::string_view bytes) override {
      size_ += bytes.size();
      return Ok{};
    }

   private:
    std::uint64_t& size_;
  };

  static fs::path checked(const fs::path& relative) {
    const fs::path at = resolved(FOLDER.string() + "/" + relative.string());
    FUZZ_CHECK(is_inside_folder(at));  // nothing is ever asked for outside the program's folder
    return at;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader turns the entries' local times into instants: without a zone set, every one of
  // them looks up the system's zone file again.
  static const bool utc = ::setenv("TZ", "UTC", 1) == 0;
  FUZZ_CHECK(utc);
  MemoryFolder folder;
  const auto archive = deploy::archive_in_memory(fuzz::as_text(data, size));
  (void)deploy::extract_bundle(*archive, FOLDER, "p1", LIMITS, folder);
  std::uint64_t bytes = 0;
  for (const auto& [path, file_size] : folder.files) {
    FUZZ_CHECK(folder.folders.count(path) == 0);
    bytes += file_size;
  }
  FUZZ_CHECK(bytes <= LIMITS.total_bytes);
  FUZZ_CHECK(folder.files.size() <= LIMITS.entries);
  return 0;
}
