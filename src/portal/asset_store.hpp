#pragma once
// Files that users upload through the portal, beside the manifest assets.json that describes
// them. Changes are written aside and renamed into place, so readers never see half a file,
// and they are serialised by one process-wide lock; readers take no lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "sync/async_mutex.hpp"

namespace agent::portal {

inline constexpr std::string_view DEFAULT_ASSETS_DIR = "/opt/plovane/assets";
inline constexpr std::string_view UPLOAD_PREFIX = ".upload.";

struct AssetEntry {
  std::string ext;   // "png", "jpg" or "webp"
  std::string mime;  // "image/png", "image/jpeg" or "image/webp"
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string uploaded_at;  // RFC 3339, UTC
};

using AssetManifest = std::map<std::string, AssetEntry>;

// PLOVANE_ASSETS_DIR when set, valid UTF-8 and not empty; else the default. Read at every call.
std::filesystem::path assets_dir();
std::filesystem::path asset_path(std::string_view name, std::string_view ext);
std::filesystem::path manifest_path();
// ".upload.{process id}.{sequence}" in the asset directory, unique within the process.
std::filesystem::path temp_upload_path();

// Every entry needs its five keys, none twice; other keys are dropped.
Result<AssetManifest> decode_manifest(std::string_view text);
// Pretty JSON: two spaces per level, one member per line, no final line break.
std::string encode_manifest(const AssetManifest& manifest);
// An unreadable file is an empty manifest; an invalid one too, with a warning.
AssetManifest read_manifest();

// A file of the store being written: created or truncated, written in pieces, then flushed to
// storage. Its failures are Io errors naming the step and the path.
class AssetFile {
 public:
  static Result<AssetFile> create(std::filesystem::path path);
  AssetFile(AssetFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  AssetFile& operator=(AssetFile&&) = delete;
  ~AssetFile();

  Status write(std::string_view bytes);
  // fsync, then close.
  Status finish();

 private:
  AssetFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// Writes the bytes to the target with its extension replaced by "tmp", flushes them and
// renames that over the target. Errors are of kind "Io".
Status atomic_write(const std::filesystem::path& target, std::string_view bytes);

// The text between double quotes, escaped as in JSON: how paths appear in log lines and errors.
std::string quoted_text(std::string_view text);

// An Io error: its text is also the error's detail.
Error io_error(std::string text);
// "{step} \"{path}\": {the system's error text}" for the current errno.
std::string file_step_error(std::string_view step, const std::filesystem::path& path, int error_number);

// Start-up: creates the directory (true when it exists afterwards), then deletes upload leftovers.
bool ensure_assets_dir();
void sweep_stale_uploads();

// Held by every change from reading the manifest until the change is complete.
sync::AsyncMutex& assets_write_lock();

// Owns an upload's temp file: deletes it when dropped, unless the path was taken out.
class TempPath {
 public:
  explicit TempPath(std::filesystem::path path) : path_(std::move(path)) {}
  TempPath(TempPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempPath& operator=(TempPath&&) = delete;
  ~TempPath();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

}  // namespace agent::portal
