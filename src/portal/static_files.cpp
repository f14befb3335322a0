/*
 * Finds embedded files by binary search and picks a Content-Type by extension.
 */
#include "portal/static_files.hpp"

#include <algorithm>

namespace agent::portal {

std::optional<std::string_view> find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path) {
  // lower_bound requires the files to be sorted ascending by path. A path that falls between two
  // entries lands on the larger one and fails the equality check.
  const auto found = std::lower_bound(files.begin(), files.end(), path,
                                      [](const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; });
  if (found == files.end() || found->path != path) return std::nullopt;
  return found->content;
}

std::string_view content_type_for(std::string_view request_path) {
  // The last '.' anywhere in the path counts, and the comparison is case-sensitive: "/a.b/c" gives
  // the extension "b/c", and both it and "/x.PNG" get octet-stream.
  const auto dot = request_path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = request_path.substr(dot + 1);
  if (extension == "js") return "application/javascript";
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "html") return "text/html";
  if (extension == "json") return "application/json";
  return "application/octet-stream";
}

}  // namespace agent::portal
