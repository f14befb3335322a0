// The positions files on the blocking pool: the caller's thread goes on with other work while a
// file read or write waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

#include "positions/positions_async.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::positions::LogPositions;

TEST(PositionsAsync, TheCallersThreadServesOtherWorkWhileALoadWaits) {
  std::string pattern = (fs::temp_directory_path() / "positions_async_XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  // A reader of a FIFO waits until a writer comes; here the writer runs on the caller's thread.
  const fs::path file = dir / "p1.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

  asio::io_context io;
  std::optional<agent::Result<LogPositions>> loaded;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    loaded = co_await agent::positions::load_log_positions("p1", dir);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::post(io, asio::use_awaitable);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open the FIFO for writing";
      co_return;
    }
    constexpr std::string_view text = R"({"last_position":{"p1":{"timestamp":"1714557541500000"}},"refresh_tailing":true})";
    EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  fs::remove_all(dir);

  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded) << loaded->error().message;
  EXPECT_TRUE((*loaded)->refresh_tailing);
  EXPECT_EQ((*loaded)->get_timestamp("p1"), std::optional<std::string>("1714557541500000"));
}
