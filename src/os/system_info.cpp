/*
 * Gathers kernel facts by running uname twice through the asynchronous process runner and by
 * reading the kernel's build configuration from /boot for a given release. The release is trimmed
 * before it becomes part of the path. The configuration file must be valid UTF-8 as a whole.
 */
#include "os/system_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/os_error.hpp"
#include "os/process_async.hpp"
#include "text/utf8.hpp"

namespace agent::os {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
// Each uname run gets at most 10 s, plus up to twice run_process's stop grace.
constexpr std::chrono::milliseconds UNAME_LIMIT = std::chrono::seconds(10);

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  // For "  6.1.0\n", first is 2 and last is 6, so substr(2, 5) yields "6.1.0".
  return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

boost::asio::awaitable<Result<std::string>> uname_output(std::string option) {
  std::vector<std::string> args{std::move(option)};
  auto ran = co_await run_process_async("uname", std::move(args), UNAME_LIMIT);
  // Only a failed start or a timeout fails here; a nonzero exit status still returns the output.
  if (!ran) co_return Error{ran.error()};
  co_return text::utf8_lossy(ran->stdout_bytes);
}

}  // namespace

boost::asio::awaitable<Result<UnameInfo>> get_uname_info() {
  auto identification = co_await uname_output("-a");
  if (!identification) co_return Error{identification.error()};
  auto release = co_await uname_output("-r");
  if (!release) co_return Error{release.error()};
  co_return UnameInfo{std::move(*identification), std::move(*release)};
}

std::filesystem::path kernel_config_path(std::string_view release) {
  return std::filesystem::path("/boot/config-" + std::string(trimmed(release)));
}

Result<std::string> read_kernel_config(const std::filesystem::path& path) {
  struct stat info {};
  // Any stat failure, not only a missing file, is reported as not found.
  if (::stat(path.c_str(), &info) != 0) return Error{"Kernel config not found"};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, std::size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return Error{os_error_text(error)};
    }
  }
  ::close(fd);
  if (text::utf8_error(text)) return Error{"stream did not contain valid UTF-8"};
  return text;
}

Result<std::string> get_kernel_config(std::string_view release) {
  return read_kernel_config(kernel_config_path(release));
}

}  // namespace agent::os
