#pragma once
// What the first bytes of an upload tell: its image type and its pixel size.
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::portal {

enum class ImageKind { Png, Jpeg, Webp };

std::string_view debug_name(ImageKind kind);  // "Png", "Jpeg", "Webp"
std::string_view extension_of(ImageKind kind);  // "png", "jpg", "webp"
std::string_view mime_of(ImageKind kind);

// PNG, JPEG or WebP by their signatures. An SVG (its tag start within the first 512 bytes)
// is refused with a warning: it runs script when served from the portal's origin.
std::optional<ImageKind> sniff(std::string_view bytes);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// From the image's header within the bytes; none when the bytes do not reach it or it is malformed.
std::optional<Dimensions> dimensions(ImageKind kind, std::string_view bytes);

}  // namespace agent::portal
