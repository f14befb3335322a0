/*
 * Serves, accepts and deletes the portal's header logo, which the asset store keeps under
 * HEADER_LOGO_ASSET. An upload first passes the cross-site check, the declared-length check and an
 * in-progress slot. receive_upload then sniffs the type and dimensions from the first bytes,
 * streams the whole body into a temp file while hashing it, and hands the file to
 * store_header_logo. That function renames the file into place and rewrites the manifest under the
 * write lock. Serving reads the manifest entry, opens the file and streams it through StoredFile,
 * with the stored SHA-256 as the entity tag. Refusals carry a kind that refusal_reply maps to an
 * HTTP status.
 */
#include "portal/header_logo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "json/strict.hpp"
#include "os/files.hpp"
#include "os/os_error.hpp"
#include "portal/image_header.hpp"
#include "sync/blocking.hpp"
#include "text/rfc3339.hpp"
#include "text/sha256.hpp"

namespace agent::portal {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace {

// Capacity reserved up front for the sniffed prefix, so appending the first pieces avoids
// reallocating while the prefix stays under it.
constexpr std::size_t FIRST_BUFFER_CAPACITY = 64 * 1024;

// Upload refusals: the kind's name is what a log line shows, with its details.
Error refusal(std::string_view kind, std::string message = {}) {
  // Without a message, the kind itself becomes the text. The status stays 0 because refusal_reply
  // picks the HTTP status from the kind.
  Error error{message.empty() ? std::string(kind) : std::move(message), 0, {}, kind};
  error.level = log::Level::Warn;
  return error;
}
Error too_large() { return refusal("TooLarge"); }

Reply refusal_reply(const Error& error) {
  const std::string_view kind = error.kind;
  // Any other kind, such as the Io errors from the file steps, falls through to the 500.
  if (kind == "Empty") return plain(400, "Empty request body");
  if (kind == "TooLarge") return plain(413, "Image exceeds the maximum upload size");
  if (kind == "Stalled") return plain(408, "Upload timed out");
  if (kind == "UnsupportedType") return plain(415, "Unsupported image type. Use PNG, JPEG or WebP");
  if (kind == "DimensionsTooLarge") return plain(422, "Image dimensions are too large");
  if (kind == "Stream") return plain(400, "Upload stream failed");
  return plain(500, "Could not store the image");
}

// Guards both serving and removal: a manifest entry with any other extension is refused rather
// than turned into a file path.
bool is_stored_extension(std::string_view ext) { return ext == "png" || ext == "jpg" || ext == "webp"; }

// A declared length over the cap. The HTTP layer lets only decimal digits that fit in 64 bits
// through as Content-Length (a leading "+" is refused as a malformed request), so that is all
// there is to read here.
bool declares_too_large(const RequestHead& head) {
  // An absent header gives an empty view, and from_chars fails on it. Such a request is not
  // refused here; the streaming cap measures it instead.
  const std::string_view value = head[http::field::content_length];
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // The whole value must parse. A value that overflows 64 bits is also not refused here and is
  // left to the streaming cap.
  return error == std::errc{} && end == value.data() + value.size() && length > LOGO_SIZE_LIMIT;
}

std::string media_type(std::string_view content_type) {
  // Parameters after ';' are dropped, then blanks are trimmed and the rest is lowercased: "
  // Text/Plain; charset=utf-8" gives "text/plain".
  content_type = content_type.substr(0, content_type.find(';'));
  const auto first = content_type.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  content_type = content_type.substr(first, content_type.find_last_not_of(" \t") - first + 1);
  std::string lower(content_type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Removes a file of the logo that the manifest names, when its extension is one the store writes.
void remove_logo_file(std::string_view ext, std::string_view warning_format) {
  if (!is_stored_extension(ext)) {
    log::warn("assets.json names an unsupported extension {}; leaving the file alone.", quoted_text(ext));
    return;
  }
  const fs::path path = asset_path(HEADER_LOGO_ASSET, ext);
  // A failed unlink is only logged, because the manifest has already been written. The caller's
  // format takes the quoted path, then the error text.
  if (::unlink(path.c_str()) != 0) {
    log::warn(fmt::runtime(warning_format), quoted_text(path.string()), os::os_error_text(errno));
  }
}

// Gathers the prefix, checks it, then streams the body into a temp file while hashing it. The
// file work runs on the blocking pool (its work items capture this frame by reference, which
// waits for them), so a slow disk holds this upload only.
asio::awaitable<Result<AssetEntry>> receive_upload(RequestBody& body) {
  // Whole pieces are appended until the prefix reaches LOGO_SNIFF_BYTES, so it can overshoot by up
  // to one piece. total counts every data byte received. ended records that the body finished
  // during the prefix phase.
  std::string prefix;
  prefix.reserve(FIRST_BUFFER_CAPACITY);
  std::uint64_t total = 0;
  bool ended = false;
  // The next piece of the body, none at its end.
  auto next_piece = [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    BodyPiece piece = co_await body.next_chunk();
    switch (piece.kind) {
      case BodyPiece::Kind::End: co_return std::optional<std::string>();
      case BodyPiece::Kind::Stalled: co_return refusal("Stalled");
      case BodyPiece::Kind::Stream: co_return refusal("Stream", fmt::format("Stream({})", quoted_text(piece.bytes)));
      case BodyPiece::Kind::Data: break;
    }
    // The cap is checked on the running total before the piece is handed back. A body over
    // LOGO_SIZE_LIMIT is refused as soon as it crosses, whatever length it declared.
    total += piece.bytes.size();
    if (total > LOGO_SIZE_LIMIT) co_return too_large();
    co_return std::optional<std::string>(std::move(piece.bytes));
  };
  while (!ended && prefix.size() < LOGO_SNIFF_BYTES) {
    auto piece = co_await next_piece();
    if (!piece) co_return std::move(piece).error();
    if (*piece) {
      prefix.append(**piece);
    } else {
      ended = true;
    }
  }
  // An empty body is refused first. sniff then decides the kind from the prefix, and an unknown
  // kind gives UnsupportedType.
  if (prefix.empty()) co_return refusal("Empty");
  const auto kind = sniff(prefix);
  if (!kind) co_return refusal("UnsupportedType");
  if (const auto size = dimensions(*kind, prefix)) {
    // Each side must lie in 1..LOGO_SIDE_LIMIT, so a zero width is refused just like an oversized
    // one.
    const auto within = [](std::uint32_t side) { return side >= 1 && side <= LOGO_SIDE_LIMIT; };
    if (!within(size->width) || !within(size->height)) {
      co_return refusal("DimensionsTooLarge", fmt::format("DimensionsTooLarge({}, {})", size->width, size->height));
    }
  } else {
    log::warn("Could not read {} dimensions from the first {} bytes; accepting on the size cap alone.",
              debug_name(*kind), prefix.size());
  }

  // The TempPath exists before the file, so every early return below deletes the temp file.
  // Ownership moves on to store_header_logo.
  TempPath temp(temp_upload_path());
  const auto create = [&] { return AssetFile::create(temp.path()); };
  auto file = co_await sync::run_blocking(create);
  if (!file) co_return std::move(file).error();
  text::Sha256 hash;
  // The prefix is written as the first piece, so the hash and the file cover the body from its
  // first byte. When the body already ended during sniffing, the loop stops after this single
  // write.
  std::string bytes = std::move(prefix);
  for (;;) {
    hash.update(bytes);
    const auto write = [&] { return file->write(bytes); };
    if (auto written = co_await sync::run_blocking(write); !written) co_return std::move(written).error();
    if (ended) break;
    auto piece = co_await next_piece();
    if (!piece) co_return std::move(piece).error();
    if (!*piece) break;
    bytes = std::move(**piece);
  }
  const auto finish = [&] { return file->finish(); };
  // The file is fsynced and closed before the rename, so a logo is already on storage when it
  // replaces the old one.
  if (auto finished = co_await sync::run_blocking(finish); !finished) co_return std::move(finished).error();

  // The time is truncated to whole microseconds before it is formatted. bytes holds total, the
  // count of every data byte received.
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  AssetEntry entry{std::string(extension_of(*kind)), std::string(mime_of(*kind)), hash.hex_digest(), total,
                   text::format_rfc3339_utc(now)};
  co_return co_await store_header_logo(std::move(temp), std::move(entry));
}

// A stored file sent as it is read: one piece at a time, each read on the blocking pool.
class StoredFile final : public StreamedBody {
 public:
  StoredFile(std::unique_ptr<os::FileDescriptor> file, fs::path path, std::uint64_t size)
      : file_(std::move(file)), path_(std::move(path)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) override {
    // Each read is limited to what remains of the size taken from fstat at open. With size 1000,
    // offset 960 and a 64-byte buffer, wanted is 40.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset_));
    const auto read_piece = [&]() -> Result<std::size_t> {
      for (;;) {
        const ssize_t got = ::pread(file_->get(), buffer.data(), wanted, static_cast<off_t>(offset_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error{os::os_error_text(errno)};
        // Getting nothing before the expected size means the file shrank. This is an error stating
        // how far the read got, not a short result.
        if (got == 0 && wanted > 0) return Error{fmt::format("it ends after {} of {} bytes", offset_, size_)};
        return static_cast<std::size_t>(got);
      }
    };
    auto got = co_await sync::run_blocking(read_piece);
    if (!got) {
      // The path is logged here because the returned error carries only the message.
      log::warn("Manifest lists a header logo but {} is unreadable: {}", quoted_text(path_.string()), got.error().message);
      co_return std::move(got).error();
    }
    offset_ += *got;
    co_return *got;
  }

 private:
  std::unique_ptr<os::FileDescriptor> file_;
  fs::path path_;
  std::uint64_t size_;
  // Advances by each read's count and is the position for the next pread.
  std::uint64_t offset_ = 0;
};

Reply refuse_cross_site(const RequestHead& head) {
  log::warn("Refused a cross-site write to the header logo from {}", quoted_text(head[http::field::origin]));
  return plain(403, "Cross-site request refused");
}

}  // namespace

std::optional<StoredLogo> load_header_logo() {
  AssetManifest manifest = read_manifest();
  const auto found = manifest.find(std::string(HEADER_LOGO_ASSET));
  if (found == manifest.end()) return std::nullopt;
  AssetEntry& entry = found->second;
  if (!is_stored_extension(entry.ext)) {
    log::error("assets.json names an unsupported extension {}; refusing to serve it.", quoted_text(entry.ext));
    return std::nullopt;
  }
  fs::path path = asset_path(HEADER_LOGO_ASSET, entry.ext);
  const auto unreadable = [&](int error_number) {
    log::warn("Manifest lists a header logo but {} is unreadable: {}", quoted_text(path.string()),
              os::os_error_text(error_number));
    return std::nullopt;
  };
  // Without blocking on a FIFO that someone put in its place.
  auto file = std::make_unique<os::FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file->get() < 0) return unreadable(errno);
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return unreadable(errno);
  // Anything that is not a regular file is refused: a directory reports EISDIR, and everything
  // else reports ENOTSUP.
  if (!S_ISREG(status.st_mode)) return unreadable(S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // A stored file over the upload cap is not served, so a reply never streams more than
  // LOGO_SIZE_LIMIT bytes.
  if (size > LOGO_SIZE_LIMIT) {
    log::error("Stored header logo {} is {} bytes, over the {} byte cap; refusing to serve it.", quoted_text(path.string()),
               size, LOGO_SIZE_LIMIT);
    return std::nullopt;
  }
  // The entry is moved out of this call's own manifest copy. The StoredFile owns the descriptor
  // and the size.
  return StoredLogo{std::make_shared<StoredFile>(std::move(file), std::move(path), size), std::move(entry)};
}

asio::awaitable<Reply> serve_header_logo(const RequestHead& head) {
  auto logo = co_await sync::run_blocking(load_header_logo);
  if (!logo) co_return plain(404, "No header logo set");
  std::string tag = "\"" + logo->entry.sha256 + "\"";
  const auto if_none_match = head.find(http::field::if_none_match);
  // Only an exact byte match of the whole header counts. Unlike "/apps", "*", lists and "W/" forms
  // all get the full logo.
  if (if_none_match != head.end() && is_visible_header_text(if_none_match->value()) && if_none_match->value() == tag) {
    co_return Reply{304, {{"ETag", std::move(tag)}}, {}};
  }
  // The inline body stays empty; the content streams from the StoredFile, with the MIME type taken
  // from the manifest entry.
  co_return Reply{200,
               {{"Content-Type", logo->entry.mime},
                {"X-Content-Type-Options", "nosniff"},
                {"Content-Disposition", "inline"},
                {"Cache-Control", "no-cache"},
                {"ETag", std::move(tag)}},
               {},
               std::move(logo->content)};
}

asio::awaitable<Reply> accept_header_logo(const RequestHead& head, RequestBody& body, InProgressLimit& uploads) {
  // The cheap header checks come before a slot is taken, so refused requests never occupy one.
  // upload_place stays alive until this coroutine returns its reply.
  if (is_cross_site_form_write(head)) co_return refuse_cross_site(head);
  if (declares_too_large(head)) co_return plain(413, "Image exceeds the maximum upload size");
  const auto upload_place = uploads.try_take();
  if (!upload_place) co_return plain(503, "Too many uploads in progress; try again shortly");
  auto stored = co_await receive_upload(body);
  if (!stored) {
    // The log line carries the error's details, and the client gets the status that refusal_reply
    // maps from the kind.
    log::warn("Header logo upload rejected: {}", stored.error().message);
    co_return refusal_reply(stored.error());
  }
  co_return Reply{200,
                  {{"Content-Type", "application/json"}},
                  fmt::format(R"({{"bytes":{},"mime":{},"ok":true,"sha256":{},"uploadedAt":{}}})", stored->bytes,
                              quoted_text(stored->mime), quoted_text(stored->sha256), quoted_text(stored->uploaded_at))};
}

asio::awaitable<Reply> delete_header_logo(const RequestHead& head) {
  if (is_cross_site_form_write(head)) co_return refuse_cross_site(head);
  auto removed = co_await remove_header_logo();
  if (!removed) {
    log::error("Could not remove the header logo: {}", removed.error().message);
    co_return plain(500, "Could not remove the image");
  }
  // Both outcomes answer 200; removed is false when no logo was stored.
  co_return Reply{200, {{"Content-Type", "application/json"}},
                  *removed ? R"({"ok":true,"removed":true})" : R"({"ok":true,"removed":false})"};
}

// The changes of the store run on the blocking pool, one at a time under the write lock, which
// the coroutine holds until its work item is done.
asio::awaitable<Result<AssetEntry>> store_header_logo(TempPath temp, AssetEntry entry) {
  // The lock is taken before the manifest is read. Without it, two uploads could both read the old
  // manifest and the last write would drop the other's entry.
  auto guard = co_await assets_write_lock().lock();
  const auto store = [&]() -> Status {
    AssetManifest manifest = read_manifest();
    const fs::path target = asset_path(HEADER_LOGO_ASSET, entry.ext);
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return io_error(file_step_error("rename", temp.path(), errno));
    // After the rename the temp path no longer exists, so it is released to stop TempPath from
    // deleting anything.
    temp.release();
    std::optional<std::string> previous_ext;
    if (const auto previous = manifest.find(std::string(HEADER_LOGO_ASSET)); previous != manifest.end()) {
      previous_ext = previous->second.ext;
    }
    manifest.insert_or_assign(std::string(HEADER_LOGO_ASSET), entry);
    if (auto written = atomic_write(manifest_path(), encode_manifest(manifest)); !written) return written;
    // An old file is removed only when its extension differs; with the same extension the rename
    // already replaced it. For example, an old png with a new webp has the png unlinked after the
    // manifest names webp.
    if (previous_ext && *previous_ext != entry.ext) {
      remove_logo_file(*previous_ext, "Could not remove superseded asset {}: {}");
    }
    return Ok{};
  };
  if (auto stored = co_await sync::run_blocking(store); !stored) co_return std::move(stored).error();
  log::info("Stored header logo: {} bytes, {}, sha256={}", entry.bytes, entry.mime, entry.sha256);
  co_return entry;
}

asio::awaitable<Result<bool>> remove_header_logo() {
  auto guard = co_await assets_write_lock().lock();
  const auto remove = [&]() -> Result<bool> {
    AssetManifest manifest = read_manifest();
    const auto found = manifest.find(std::string(HEADER_LOGO_ASSET));
    // With no entry nothing is written, and the result is false.
    if (found == manifest.end()) return false;
    const std::string ext = found->second.ext;
    manifest.erase(found);
    // The manifest stops naming the logo before its file is unlinked. A failed unlink is only
    // logged, and the result is still true.
    if (auto written = atomic_write(manifest_path(), encode_manifest(manifest)); !written) {
      return std::move(written).error();
    }
    remove_logo_file(ext, "Cleared the header logo but could not unlink {}: {}");
    return true;
  };
  auto removed = co_await sync::run_blocking(remove);
  if (removed && *removed) log::info("Removed the stored header logo.");
  co_return removed;
}

bool is_cross_site_form_write(const RequestHead& head) {
  const auto origin = head.find(http::field::origin);
  // A request without an Origin header is never counted as cross-site.
  if (origin == head.end()) return false;
  const auto content_type = head.find(http::field::content_type);
  if (content_type != head.end()) {
    const std::string type = media_type(content_type->value());
    const bool form_or_text = type == "application/x-www-form-urlencoded" || type == "multipart/form-data" ||
                              type.starts_with("text/") || type.empty();
    if (!form_or_text) return false;
  }
  const std::string_view value = origin->value();
  const auto scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos) return true;  // "null" and the like: an opaque origin
  return !beast::iequals(value.substr(scheme_end + 3), head[http::field::host]);
}

}  // namespace agent::portal
