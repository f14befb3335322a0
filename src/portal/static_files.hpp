#pragma once
// Lookups in the tree of embedded files: exact and case-sensitive, no decoding or
// normalisation of the path, so nothing outside the tree can be named.
#include <optional>
#include <span>
#include <string_view>

#include "portal/embedded_files.hpp"

namespace agent::portal {

// The file at `path` ("/index.html"); folders are not files.
std::optional<std::string_view> find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path);

// The Content-Type by the text after the last "." of the request path.
std::string_view content_type_for(std::string_view request_path);

}  // namespace agent::portal
