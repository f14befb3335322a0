#pragma once
// Whole-file replacement for files that other tasks read while they change.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::os {

// The whole content of a file; the failure names the path and the system's error.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `content` to a new file beside `target`, with exactly the permission bits `mode`
// from the start, and renames it over `target`: a concurrent reader sees the old or the new
// file whole, never a part. With `durable`, the data reaches the disk before the rename.
// On failure the temporary file is removed.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                               bool durable);

}  // namespace agent::os
