#pragma once

#include <span>
#include <string_view>

namespace agent::portal {

// One file of the portal's web application, compiled into the program (cmake/EmbedTree.cmake
// generates the definition from the built tree).
struct EmbeddedFile {
  std::string_view path;     // from the site root: "/index.html", "/assets/index-abc123.js"
  std::string_view content;  // the file's bytes, exactly
};

// Every file of the tree, sorted by path in byte order, so a binary search finds a path exactly.
std::span<const EmbeddedFile> embedded_files();

}  // namespace agent::portal
