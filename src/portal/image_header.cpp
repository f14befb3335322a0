/*
 * Tells an upload's image type from its opening signature and reads its pixel size from that
 * type's header, without decoding pixels. sniff picks the kind, and dimensions then parses the
 * same bytes by that kind. Each parser checks the view's length before indexing, so a truncated
 * buffer yields none rather than a read past its end.
 */
#include "portal/image_header.hpp"

#include <algorithm>
#include <cctype>

#include "core/logger.hpp"

namespace agent::portal {
namespace {

constexpr std::size_t SVG_WINDOW = 512;

std::uint8_t byte_at(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// Big- and little-endian readers over unsigned bytes. le32 widens its top byte before shifting,
// since a promoted int shifted 24 places could overflow.
std::uint32_t be16(std::string_view b, std::size_t at) { return (byte_at(b, at) << 8) | byte_at(b, at + 1); }
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) { return byte_at(b, at) | (byte_at(b, at + 1) << 8); }
std::uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | (byte_at(b, at + 2) << 16); }
std::uint32_t le32(std::string_view b, std::size_t at) { return le24(b, at) | (std::uint32_t(byte_at(b, at + 3)) << 24); }

// True for '<' followed by "svg" in any case within the first 512 bytes, as in "<?xml?><SVG". The
// match needs all four bytes inside the window.
bool has_svg_start(std::string_view bytes) {
  const std::size_t window = std::min(bytes.size(), SVG_WINDOW);
  for (std::size_t at = 0; at + 4 <= window; ++at) {
    const auto lower = [&](std::size_t i) { return static_cast<char>(std::tolower(byte_at(bytes, at + i))); };
    if (bytes[at] == '<' && lower(1) == 's' && lower(2) == 'v' && lower(3) == 'g') return true;
  }
  return false;
}

// Width and height are big-endian words at offsets 16 and 20, after the chunk type checked at 12.
// 24 bytes cover both.
std::optional<Dimensions> png_dimensions(std::string_view b) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return Dimensions{be32(b, 16), be32(b, 20)};
}

// 30 bytes cover the furthest read, the 24-bit height at 27 to 29. The byte after "VP8" picks one
// of three layouts.
std::optional<Dimensions> webp_dimensions(std::string_view b) {
  if (b.size() < 30 || b.substr(12, 3) != "VP8") return std::nullopt;
  switch (b[15]) {
    case ' ':
      if (byte_at(b, 23) != 0x9d || byte_at(b, 24) != 0x01 || byte_at(b, 25) != 0x2a) return std::nullopt;
      return Dimensions{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
    case 'L': {
      if (byte_at(b, 20) != 0x2f) return std::nullopt;
      // Two 14-bit fields, each stored one less than its value: bits = 99 | (49 << 14) gives 100
      // by 50.
      const std::uint32_t bits = le32(b, 21);
      return Dimensions{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    case 'X':
      return Dimensions{le24(b, 24) + 1, le24(b, 27) + 1};
    default:
      return std::nullopt;
  }
}

bool is_start_of_frame(std::uint8_t marker) {
  return (marker >= 0xc0 && marker <= 0xc3) || (marker >= 0xc5 && marker <= 0xc7) ||
         (marker >= 0xc9 && marker <= 0xcb) || (marker >= 0xcd && marker <= 0xcf);
}

// Walks from offset 2. Stray bytes are skipped, runs of 0xff collapse, and length-less markers
// advance by one. Other segments jump by their big-endian length until a start-of-frame marker
// gives the height at +4 and the width at +6.
std::optional<Dimensions> jpeg_dimensions(std::string_view b) {
  if (b.size() < 6) return std::nullopt;
  std::size_t p = 2;
  while (p + 3 < b.size()) {
    if (byte_at(b, p) != 0xff) {
      ++p;
      continue;
    }
    while (p < b.size() && byte_at(b, p) == 0xff) ++p;
    if (p >= b.size()) return std::nullopt;
    const std::uint8_t marker = byte_at(b, p);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd9)) {
      ++p;
      continue;
    }
    if (p + 2 >= b.size()) return std::nullopt;
    if (is_start_of_frame(marker)) {
      if (p + 8 > b.size()) return std::nullopt;
      return Dimensions{be16(b, p + 6), be16(b, p + 4)};
    }
    // p always moves forward by at least one byte, even for a stored length of zero, so the loop
    // ends.
    p = p + 1 + be16(b, p + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string_view debug_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "Png";
    case ImageKind::Jpeg: return "Jpeg";
    case ImageKind::Webp: return "Webp";
  }
  return "Png";
}

std::string_view extension_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "png";
    case ImageKind::Jpeg: return "jpg";
    case ImageKind::Webp: return "webp";
  }
  return "png";
}

std::string_view mime_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "image/png";
    case ImageKind::Jpeg: return "image/jpeg";
    case ImageKind::Webp: return "image/webp";
  }
  return "image/png";
}

// Signatures are tried in the order PNG, JPEG, WebP. Under four bytes nothing else is looked at,
// and an SVG start is only logged, still giving none.
std::optional<ImageKind> sniff(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageKind::Png;
  if (bytes.starts_with("\xff\xd8\xff")) return ImageKind::Jpeg;
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return ImageKind::Webp;
  if (bytes.size() < 4) return std::nullopt;
  if (has_svg_start(bytes)) {
    log::warn("Rejected an SVG upload: SVG executes inline script when served same-origin.");
  }
  return std::nullopt;
}

std::optional<Dimensions> dimensions(ImageKind kind, std::string_view bytes) {
  switch (kind) {
    case ImageKind::Png: return png_dimensions(bytes);
    case ImageKind::Jpeg: return jpeg_dimensions(bytes);
    case ImageKind::Webp: return webp_dimensions(bytes);
  }
  return std::nullopt;
}

}  // namespace agent::portal
