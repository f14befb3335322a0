#include "os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "os/os_error.hpp"

namespace agent::os {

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
  // A dot name that never ends like the target, so it can't be taken for one of its kind.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error{fmt::format("cannot create a file in {}: {}", target.parent_path().string(), os_error_text(errno))};
  }
  auto fail = [&](std::string_view what, int error) {
    ::unlink(temp.c_str());
    return Error{fmt::format("{} {}: {}", what, temp, os_error_text(error))};
  };
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot set the mode of", error);
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("cannot write", error);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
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
  return Ok{};
}

}  // namespace agent::os
