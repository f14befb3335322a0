#pragma once
// Unpacking a program bundle, a ZIP archive, into a folder, and the rules that keep it there:
// entries that could land outside the folder, symlinks and devices are skipped, and the
// unpacked size and the number of entries are bounded. Names are used byte for byte as the
// archive stores them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "deploy/zip_entries.hpp"

namespace agent::deploy {

inline constexpr std::string_view PROGRAMS_DIR = "/opt/plovane/programs";
// The folder of the log positions files, among the program folders.
inline constexpr std::string_view LOG_POSITIONS_FOLDER = "log_positions";
// What a deployment keeps among the program folders while it runs: the downloaded bundle, and
// the folder it is unpacked into before it takes the program folder's place.
inline constexpr std::string_view BUNDLE_DOWNLOAD_PREFIX = ".bundle-";
inline constexpr std::string_view STAGING_FOLDER_PREFIX = ".staging-";

struct ExtractionLimits {
  std::uint64_t total_bytes = 2ull * 1024 * 1024 * 1024;  // of all entries, unpacked
  std::uint64_t entries = 100000;
};

// "" stays ""; a text ending in "/" or "\" stays; any other gets "/".
std::string ensure_trailing_slash(std::string text);
// "/opt/plovane/programs/".
std::string get_program_base_path();

// Whether the id can be one plain folder name among the program folders, and none of the
// names a deployment uses there for itself.
bool names_a_program_folder(std::string_view program_id);
// Whether an entry name stays inside the folder: not absolute, no NUL, never climbing above it
// ("." and empty parts count as nothing, ".." as one level up), and naming something.
bool is_safe_entry_name(std::string_view name);
// An entry name for a log line: control characters (a NUL, a line break) as \xNN, every other
// byte as stored.
std::string shown_entry_name(std::string_view name);

// Where an extraction puts what it unpacks, by paths relative to the folder it fills: a folder
// on disk, or (to try the rules on many archives quickly) anything that records what it is asked.
class BundleFile {
 public:
  virtual ~BundleFile() = default;
  virtual Status append(std::string_view bytes) = 0;
};
class BundleFolder {
 public:
  virtual ~BundleFolder() = default;
  virtual bool exists(const std::filesystem::path& relative) = 0;
  // The folder and every missing folder above it.
  virtual Status create_folders(const std::filesystem::path& relative) = 0;
  // A new empty file, or the existing one emptied; never through a link.
  virtual Result<std::unique_ptr<BundleFile>> create_file(const std::filesystem::path& relative) = 0;
};
class DiskFolder final : public BundleFolder {
 public:
  explicit DiskFolder(std::filesystem::path root) : root_(std::move(root)) {}
  bool exists(const std::filesystem::path& relative) override;
  Status create_folders(const std::filesystem::path& relative) override;
  Result<std::unique_ptr<BundleFile>> create_file(const std::filesystem::path& relative) override;

 private:
  std::string on_disk(const std::filesystem::path& relative) const;
  std::filesystem::path root_;
};

// Unpacks the archive into `out`. The log lines show the entries under `folder`, the program's
// folder, wherever `out` writes them. Logs every step; a failure has been logged when it
// returns false.
bool extract_bundle(const ArchiveBytes& archive, const std::filesystem::path& folder, std::string_view program_id,
                    const ExtractionLimits& limits, BundleFolder& out);

}  // namespace agent::deploy
