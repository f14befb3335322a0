/*
 * Tests that DockerManager::connect_local reaches the engine through the Unix socket named by
 * DOCKER_HOST. The fixture points DOCKER_HOST at a socket in a temporary directory, listens there,
 * and restores the variable afterwards. list() spawns a one-shot server coroutine and a
 * list_containers call on the same io_context, then runs both to completion. The server keeps the
 * request head so tests can check the target, and the canned responses exercise chunked bodies and
 * error statuses.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "engine/docker_manager.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::local::stream_protocol;
using namespace agent::engine;

namespace {

// A stand-in engine on a Unix socket named by DOCKER_HOST for the test's duration.
class LocalEngine : public testing::Test {
 protected:
  void SetUp() override {
    // Saves any existing DOCKER_HOST so TearDown can put it back; otherwise later tests in the
    // process would still see this temporary socket.
    const char* previous = std::getenv("DOCKER_HOST");
    if (previous) previous_ = previous;
    ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "engine.sock").string()).c_str(), 1);
    // Binding the acceptor creates the socket file, so it exists before connect_local runs in
    // list(); the last test shows the factory failing when the file is absent.
    acceptor_.emplace(io_, stream_protocol::endpoint((dir_ / "engine.sock").string()));
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("DOCKER_HOST", previous_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }

  // Answers one request with `response` and keeps its head.
  asio::awaitable<void> serve_once(std::string response) {
    auto socket = co_await acceptor_->async_accept(asio::use_awaitable);
    // Reads until the blank line that ends the request head; a list request is a GET without a
    // body, so request_ holds the head the tests inspect.
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request_), "\r\n\r\n", asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
    // Closing both directions after the answer lets the client see the end of the stream.
    socket.shutdown(stream_protocol::socket::shutdown_both);
  }

  std::optional<agent::Result<ContainerMap>> list(std::string response) {
    auto docker = DockerManager::connect_local();
    // A failed connect is recorded as a test failure and an empty optional is returned, so the
    // caller's ASSERT_TRUE(listed) stops the test.
    EXPECT_TRUE(docker) << docker.error().message;
    std::optional<agent::Result<ContainerMap>> listed;
    if (!docker) return listed;
    asio::co_spawn(io_, serve_once(std::move(response)), asio::detached);
    // The lambda captures listed and docker by reference; they outlive the coroutine because
    // io_.run() below returns only when no work is left.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { listed.emplace(co_await docker->list_containers()); },
                   asio::detached);
    // Blocks until both the server and the client coroutine have finished, so listed is filled
    // unless the list call never completed.
    io_.run();
    return listed;
  }

  asio::io_context io_;
  // Declared before dir_ because dir_ is initialised from temp_, and members are initialised in
  // declaration order.
  const test_support::TempDir temp_{"docker_connect"};
  const fs::path dir_ = temp_.path();
  std::optional<std::string> previous_;
  std::optional<stream_protocol::acceptor> acceptor_;
  std::string request_;
};

}  // namespace

TEST_F(LocalEngine, ListGoesToTheSocketOfDockerHost) {
  const std::string body = R"([{"Names":["/prog-1"],"State":"running","Created":9}])";
  // The body goes out as one chunk whose size {:x} writes in hex, followed by the zero-length
  // chunk that ends the body.
  const auto listed = list(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      body.size(), body));
  ASSERT_TRUE(listed);
  ASSERT_TRUE(*listed) << listed->error().message;
  EXPECT_EQ((**listed).at("prog-1").state, "running");
  EXPECT_TRUE(request_.starts_with("GET /v1.53/containers/json?all=true&size=false HTTP/1.1\r\n")) << request_;
}

TEST_F(LocalEngine, TooNewClientVersionIsAServerError) {
  const std::string body = R"({"message":"client version 1.53 is too new. Maximum supported API version is 1.43"})";
  const auto listed = list(fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  ASSERT_TRUE(listed);
  ASSERT_FALSE(*listed);
  EXPECT_EQ(listed->error().status, 400);
  EXPECT_EQ(listed->error().detail, "client version 1.53 is too new. Maximum supported API version is 1.43");
}

TEST_F(LocalEngine, MissingSocketFailsTheFactory) {
  ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "absent.sock").string()).c_str(), 1);
  // Points DOCKER_HOST at a path where nothing listens, so the factory itself fails before any
  // request is sent.
  EXPECT_FALSE(DockerManager::connect_local());
}
