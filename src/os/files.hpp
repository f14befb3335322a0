#pragma once
// Whole-file writes: replacement for files that other tasks read while they change, and
// owner-only files that may hold secrets; and the descriptor-level pieces they are made of.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::os {

// A file descriptor closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of `bytes`, going on after short writes and interruptions.
Status write_fully(int fd, std::string_view bytes);

// The whole content of a file; the failure names the path and the system's error.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `content` to a new file beside `target`, with exactly the permission bits `mode`
// from the start, and renames it over `target`: a concurrent reader sees the old or the new
// file whole, never a part. With `durable`, the data reaches the disk before the rename.
// On failure the temporary file is removed.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                               bool durable);

// Rewrites the regular file at `path` in place (creating it when missing) with exactly
// `content`, readable and writable by its owner only. A symbolic link, a FIFO or anything
// else that is not a regular file at `path` is refused, and the mode is set on the open file
// before its old content is dropped, so the new bytes are never readable by others.
Status overwrite_owner_only_file(const std::filesystem::path& path, std::string_view content);

// Creates `path` (it must not exist, not even as a dangling link) readable and writable by
// its owner only and writes `content` to it; a file it could not fill is removed again.
Status create_owner_only_file(const std::filesystem::path& path, std::string_view content);

}  // namespace agent::os
