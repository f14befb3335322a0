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

// Writes `content` to a new file beside `target` (created exclusively, readable by its owner
// only until it has exactly the permission bits `mode`), and renames it over `target`: a
// concurrent reader sees the old or the new file whole, never a part, and on any failure (a
// full disk included) the old file stays as it was and the temporary file is removed. What is
// at `target` is replaced, never followed: a link there gives way to the new file. With
// `durable`, the data reaches the disk before the rename, and the rename (best effort) before
// the return.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                               bool durable);

// Creates `path` (it must not exist, not even as a dangling link) readable and writable by
// its owner only and writes `content` to it; a file it could not fill is removed again.
Status create_owner_only_file(const std::filesystem::path& path, std::string_view content);

}  // namespace agent::os
