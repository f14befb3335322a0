#include "os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "os/os_error.hpp"

namespace agent::os {
namespace {

// errno of the first failed write, 0 once all of `content` is written.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Error file_error(std::string_view what, const std::filesystem::path& path, int error) {
  return Error{fmt::format("{} {}: {}", what, path.string(), os_error_text(error))};
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Status write_fully(int fd, std::string_view bytes) {
  if (const int error = write_all(fd, bytes)) return Error{os_error_text(error)};
  return Ok{};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("cannot open {}: {}", path.string(), os_error_text(errno))};
  std::string content;
  char buffer[8 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return Error{fmt::format("cannot read {}: {}", path.string(), os_error_text(error))};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                               bool durable) {
  const std::filesystem::path directory = target.parent_path();
  // A dot name that never ends like the target, so it can't be taken for one of its kind.
  std::string temp = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp: O_CREAT | O_EXCL, mode 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("cannot create a file in {}: {}", directory.string(), os_error_text(errno))};
  auto fail = [&](std::string_view what, int error) {
    ::unlink(temp.c_str());
    return Error{fmt::format("{} {}: {}", what, temp, os_error_text(error))};
  };
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot set the mode of", error);
  }
  if (const int error = write_all(fd, content)) {
    ::close(fd);
    return fail("cannot write", error);
  }
  if (durable && ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot write", error);
  }
  if (::close(fd) != 0) return fail("cannot write", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Error{fmt::format("cannot replace {}: {}", target.string(), os_error_text(error))};
  }
  if (durable) {
    // The new name reaches the disk with its directory. Best effort: the rename is done, and
    // should it be lost in a crash, the old file comes back whole.
    const int dir = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return Ok{};
}

Status create_owner_only_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return file_error("cannot create", path, errno);
  // Exactly 0600, whatever the umask.
  int error = ::fchmod(fd, 0600) == 0 ? write_all(fd, content) : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return file_error("cannot write", path, error);
  }
  return Ok{};
}

}  // namespace agent::os
