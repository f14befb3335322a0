#pragma once
// Unpacking a program bundle, a ZIP archive, into the program's folder, and the rules that keep
// it there: entries that could land outside the folder, symlinks and devices are skipped, and
// the unpacked size and the number of entries are bounded.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::deploy {

inline constexpr std::string_view PROGRAMS_DIR = "/opt/plovane/programs";
// The folder of the log positions files, among the program folders.
inline constexpr std::string_view LOG_POSITIONS_FOLDER = "log_positions";

struct ExtractionLimits {
  std::uint64_t total_bytes = 2ull * 1024 * 1024 * 1024;  // of all entries, unpacked
  std::uint64_t entries = 100000;
};

// "" stays ""; a text ending in "/" or "\" stays; any other gets "/".
std::string ensure_trailing_slash(std::string text);
// "/opt/plovane/programs/".
std::string get_program_base_path();

// Whether the id can be one plain folder name among the program folders.
bool names_a_program_folder(std::string_view program_id);
// Whether an entry name stays inside the folder: not absolute, no NUL, never climbing above it
// ("." and empty parts count as nothing, ".." as one level up), and naming something.
bool is_safe_entry_name(std::string_view name);

// Removes whatever is at `path`, then makes it an empty folder (its parent must exist).
Status recreate_directory(const std::filesystem::path& path);

// Where an extraction puts what it unpacks: the program's folder on disk, or (to try the rules
// on many archives quickly) anything that records what it is asked for.
class BundleFile {
 public:
  virtual ~BundleFile() = default;
  virtual Status append(std::string_view bytes) = 0;
};
class BundleFolder {
 public:
  virtual ~BundleFolder() = default;
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The folder and every missing folder above it.
  virtual Status create_folders(const std::filesystem::path& path) = 0;
  // A new empty file, or the existing one emptied; never through a link.
  virtual Result<std::unique_ptr<BundleFile>> create_file(const std::filesystem::path& path) = 0;
};
class DiskFolder final : public BundleFolder {
 public:
  bool exists(const std::filesystem::path& path) override;
  Status create_folders(const std::filesystem::path& path) override;
  Result<std::unique_ptr<BundleFile>> create_file(const std::filesystem::path& path) override;
};

// Unpacks the ZIP archive at `archive` into `folder`, which exists. Logs every step; a failure
// has been logged when it returns false.
bool extract_bundle(const std::filesystem::path& archive, const std::filesystem::path& folder,
                    std::string_view program_id, const ExtractionLimits& limits);
// The same for an archive in memory, into `out` (paths under `folder`).
bool extract_bundle(std::string_view bundle, const std::filesystem::path& folder, std::string_view program_id,
                    const ExtractionLimits& limits, BundleFolder& out);

}  // namespace agent::deploy
