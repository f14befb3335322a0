// The first bytes of a logo upload: the image type recognised from its signature and the pixel
// size read from its header. The upload decides on a prefix of the body, so whatever a prefix
// tells must stay true of the whole image.
#include <optional>

#include "fuzz_check.hpp"
#include "portal/image_header.hpp"

using namespace agent;
using portal::ImageKind;

namespace {

bool has_signature(ImageKind kind, std::string_view bytes) {
  switch (kind) {
    case ImageKind::Png: return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
    case ImageKind::Jpeg: return bytes.starts_with("\xff\xd8\xff");
    case ImageKind::Webp: return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  }
  return false;
}

bool same(const std::optional<portal::Dimensions>& a, const std::optional<portal::Dimensions>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->width == b->width && a->height == b->height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto kind = portal::sniff(bytes);
  if (kind) {
    FUZZ_CHECK(has_signature(*kind, bytes));
  } else {
    FUZZ_CHECK(!has_signature(ImageKind::Png, bytes) && !has_signature(ImageKind::Jpeg, bytes) &&
               !has_signature(ImageKind::Webp, bytes));
  }

  // Any kind, not only the sniffed one: the header reader must hold on whatever bytes it gets.
  for (const ImageKind each : {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp}) {
    const auto whole = portal::dimensions(each, bytes);
    for (const std::size_t length : {size / 2, size - size / 8, size > 0 ? size - 1 : 0}) {
      const auto prefix = portal::dimensions(each, bytes.substr(0, length));
      if (prefix) FUZZ_CHECK(same(prefix, whole));
    }
  }
  return 0;
}
