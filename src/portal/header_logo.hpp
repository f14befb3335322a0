#pragma once
// The portal's banner image, "/device-assets/header-logo": served with its stored digest as
// entity tag, uploaded as a stream that is checked (size, type, pixel size) while it goes to a
// temp file, and removed; kept in the asset store under the name "header-logo".
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "portal/admission.hpp"
#include "portal/asset_store.hpp"
#include "portal/reply.hpp"
#include "portal/request_body.hpp"
#include "portal/request_head.hpp"

namespace agent::portal {

inline constexpr std::string_view HEADER_LOGO_PATH = "/device-assets/header-logo";
inline constexpr std::string_view HEADER_LOGO_ASSET = "header-logo";
// The largest upload and the largest stored image served; exactly this much is allowed.
inline constexpr std::uint64_t LOGO_SIZE_LIMIT = 10 * 1024 * 1024;
// The type is decided on at least this much of the body, or the whole body when shorter.
inline constexpr std::size_t LOGO_SNIFF_BYTES = 256 * 1024;
inline constexpr std::uint32_t LOGO_SIDE_LIMIT = 8192;

struct StoredLogo {
  // The open file, read in pieces on the blocking pool as the reply goes out: what a reader holds
  // does not grow with the image, and a file replaced meanwhile is still sent whole.
  std::shared_ptr<StreamedBody> content;
  AssetEntry entry;
};

// The stored image, opened, and its manifest entry; none when there is none or it cannot be served.
std::optional<StoredLogo> load_header_logo();

// GET and HEAD; the file is opened on the blocking pool.
boost::asio::awaitable<Reply> serve_header_logo(const RequestHead& head);
// POST and PUT: the upload, while `uploads` has room (503 at once otherwise); refusals are logged
// and answered with their status and text.
boost::asio::awaitable<Reply> accept_header_logo(const RequestHead& head, RequestBody& body, InProgressLimit& uploads);
// DELETE.
boost::asio::awaitable<Reply> delete_header_logo(const RequestHead& head);

// Moves the finished temp file into place and enters it in the manifest, under the write lock.
boost::asio::awaitable<Result<AssetEntry>> store_header_logo(TempPath temp, AssetEntry entry);
// Whether an entry was removed.
boost::asio::awaitable<Result<bool>> remove_header_logo();

// A write from a page of another site, which a browser sends without asking: an Origin that
// differs from the Host, with no Content-Type or a form or text one.
bool is_cross_site_form_write(const RequestHead& head);

}  // namespace agent::portal
