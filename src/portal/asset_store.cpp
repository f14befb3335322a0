/*
 * Keeps the on-disk store of uploaded assets and their JSON manifest. Every path is derived from
 * assets_dir at call time. AssetFile and atomic_write put bytes on disk by writing a side file,
 * fsyncing it, closing it and renaming it over the target. Failed file steps go through
 * file_step_error and io_error, so each error names the step and the quoted path.
 * ensure_assets_dir and sweep_stale_uploads prepare the directory at start-up, assets_write_lock
 * is the single lock that changes share, and TempPath deletes an upload's temp file unless
 * release() takes the path out.
 */
#include "portal/asset_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "json/strict.hpp"
#include "os/files.hpp"
#include "os/os_error.hpp"
#include "text/utf8.hpp"

namespace agent::portal {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Shared by every thread of the process. fetch_add hands each temp_upload_path call a distinct
// number, so concurrent uploads never get the same path.
std::atomic<std::uint64_t> upload_sequence{0};

// A non-negative integer may arrive as int64 or as uint64, so both are accepted. Negative,
// fractional and non-number values are refused: 512 gives 512, and -1 is an error.
Result<std::uint64_t> required_count(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr) return Error{fmt::format("missing field `{}`", key)};
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return Error{fmt::format("invalid value for `{}`, expected a non-negative integer", key)};
}

// Decoding stops at the first failing field, and the error names that field. Keys other than these
// five are never read.
Result<AssetEntry> decode_entry(const bj::value& value) {
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(ext, json::required_string(*object, "ext"));
  AGENT_TRY(mime, json::required_string(*object, "mime"));
  AGENT_TRY(sha256, json::required_string(*object, "sha256"));
  AGENT_TRY(bytes, required_count(*object, "bytes"));
  AGENT_TRY(uploaded_at, json::required_string(*object, "uploaded_at"));
  return AssetEntry{std::move(ext), std::move(mime), std::move(sha256), bytes, std::move(uploaded_at)};
}

}  // namespace

fs::path assets_dir() {
  const char* value = std::getenv("PLOVANE_ASSETS_DIR");
  // An empty or non-UTF-8 value falls back to the default directory, so every path built from it
  // is valid text for logs.
  if (value != nullptr && *value != '\0' && !text::utf8_error(value)) return fs::path(value);
  return fs::path(DEFAULT_ASSETS_DIR);
}

fs::path asset_path(std::string_view name, std::string_view ext) { return assets_dir() / fmt::format("{}.{}", name, ext); }

fs::path manifest_path() { return assets_dir() / "assets.json"; }

fs::path temp_upload_path() {
  // For example, process 4321 making its third call gets ".upload.4321.2". The shared prefix is
  // what sweep_stale_uploads looks for.
  return assets_dir() / fmt::format("{}{}.{}", UPLOAD_PREFIX, ::getpid(), upload_sequence.fetch_add(1));
}

Result<AssetManifest> decode_manifest(std::string_view text) {
  AGENT_TRY(document, json::parse_strict(text));
  AGENT_TRY(object, json::as_object(document));
  AssetManifest manifest;
  for (const auto& [name, value] : *object) {
    auto entry = decode_entry(value);
    // One bad entry rejects the whole manifest, and the message names that entry's asset key.
    if (!entry) return Error{fmt::format("asset {}: {}", std::string_view(name), entry.error().message)};
    manifest.emplace(std::string(name), std::move(*entry));
  }
  return manifest;
}

std::string encode_manifest(const AssetManifest& manifest) {
  // An empty manifest is the single line "{}". Otherwise "\n" comes before the first member and
  // ",\n" before each later one, so no trailing comma appears.
  if (manifest.empty()) return "{}";
  std::string out = "{";
  const char* separator = "\n";
  for (const auto& [name, entry] : manifest) {
    // Doubled braces are literal braces in fmt. Every string goes through quoted_text, so names
    // and values are JSON-escaped.
    out += fmt::format(
        "{}  {}: {{\n    \"ext\": {},\n    \"mime\": {},\n    \"sha256\": {},\n    \"bytes\": {},\n"
        "    \"uploaded_at\": {}\n  }}",
        separator, quoted_text(name), quoted_text(entry.ext), quoted_text(entry.mime), quoted_text(entry.sha256), entry.bytes,
        quoted_text(entry.uploaded_at));
    separator = ",\n";
  }
  return out + "\n}";
}

AssetManifest read_manifest() {
  auto text = os::read_whole_file(manifest_path());
  // A missing or unreadable file quietly gives an empty manifest, so the next change starts a
  // fresh one.
  if (!text) return {};
  auto manifest = decode_manifest(*text);
  if (!manifest) {
    log::warn("assets.json is unreadable ({}); treating as empty.", manifest.error().message);
    return {};
  }
  return std::move(*manifest);
}

// Serialising a JSON string adds the quotes and escapes: a"b becomes "a\"b".
std::string quoted_text(std::string_view text) { return bj::serialize(bj::string(text)); }

Error io_error(std::string text) {
  // The message wraps the quoted text as Io(...), and the detail keeps the raw text. The status is
  // 500 and the level is warn.
  Error error{fmt::format("Io({})", quoted_text(text)), 500, std::move(text), "Io"};
  error.level = log::Level::Warn;
  return error;
}

std::string file_step_error(std::string_view step, const fs::path& path, int error_number) {
  return fmt::format("{} {}: {}", step, quoted_text(path.string()), os::os_error_text(error_number));
}

Result<AssetFile> AssetFile::create(fs::path path) {
  // O_TRUNC writes an existing file from its start. The 0666 mode is further narrowed by the
  // process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_error(file_step_error("create", path, errno));
  return AssetFile(std::move(path), fd);
}

AssetFile::~AssetFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AssetFile::write(std::string_view bytes) {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t step = ::write(fd_, bytes.data() + written, bytes.size() - written);
    // An interrupted call retries the same piece. A short write advances written, and the loop
    // sends the rest.
    if (step < 0 && errno == EINTR) continue;
    // A write that takes nothing would never end.
    if (step <= 0) return io_error(file_step_error("write", path_, step < 0 ? errno : EIO));
    written += static_cast<std::size_t>(step);
  }
  return Ok{};
}

Status AssetFile::finish() {
  // fsync runs before close so the data is on storage before any rename exposes it. The exchange
  // sets fd_ to -1, so the destructor does not close the descriptor again.
  if (::fsync(fd_) != 0) return io_error(file_step_error("fsync", path_, errno));
  if (::close(std::exchange(fd_, -1)) != 0) return io_error(file_step_error("write", path_, errno));
  return Ok{};
}

Status atomic_write(const fs::path& target, std::string_view bytes) {
  fs::path temp = target;
  // For example, assets.json gets assets.tmp in the same directory, so the rename replaces the
  // target in a single step.
  temp.replace_extension("tmp");
  AGENT_TRY(file, AssetFile::create(temp));
  if (auto written = file.write(bytes); !written) return std::move(written).error();
  if (auto finished = file.finish(); !finished) return std::move(finished).error();
  // The rename runs only after a successful fsync and close, so readers find either the old file
  // or the complete new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return io_error(file_step_error("rename", temp, errno));
  return Ok{};
}

bool ensure_assets_dir() {
  const fs::path dir = assets_dir();
  std::error_code error;
  // An existing directory is not an error, so repeated start-ups succeed.
  fs::create_directories(dir, error);
  if (error) {
    log::warn("Could not create asset directory {}: {}. Header logo upload will be unavailable.", dir.string(),
              os::os_error_text(error.value()));
    return false;
  }
  return true;
}

void sweep_stale_uploads() {
  const fs::path dir = assets_dir();
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) {
    log::warn("Could not scan {} for stale uploads: {}", quoted_text(dir.string()), os::os_error_text(error.value()));
    return;
  }
  std::size_t cleared = 0;
  // An error while advancing stops the sweep; files already removed still count.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    // Only names starting with the upload prefix are removed; the manifest and stored assets stay.
    // Each removal's error is ignored.
    if (!text::utf8_lossy(entries->path().filename().string()).starts_with(UPLOAD_PREFIX)) continue;
    std::error_code removal;
    if (fs::remove(entries->path(), removal)) ++cleared;
  }
  if (cleared > 0) log::info("Cleared {} stale upload temp file(s) from {}.", cleared, quoted_text(dir.string()));
}

sync::AsyncMutex& assets_write_lock() {
  // A function-local static is built once on first use and shared by every caller.
  static sync::AsyncMutex lock;
  return lock;
}

TempPath::~TempPath() {
  // An empty path means the path was released or moved away, so nothing is deleted. Removal errors
  // are ignored.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace agent::portal
