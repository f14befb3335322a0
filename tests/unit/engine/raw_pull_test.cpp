/*
 * Runs pull_image_reference_over_socket against a one-shot server on a Unix socket. The server
 * records the request head, writes a canned answer and shuts the connection. run_pull drives both
 * on one io_context with fixed credentials and captures stderr, so the tests can check the exact
 * request, the result, the log lines, and that neither the password nor the auth header leaks into
 * the log.
 */
#include <gtest/gtest.h>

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

#include "engine/raw_pull.hpp"
#include "engine/raw_pull_response.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace agent::engine;

namespace {

// Accepts one connection, keeps what it read up to the end of the request head, answers with `response`, then closes.
asio::awaitable<void> serve_once(stream_protocol::acceptor& acceptor, std::string response, std::string& request) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::string received;
  // The request head ends with a blank line and the request has Content-Length 0, so reading up to
  // CR LF CR LF takes the whole request.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", asio::use_awaitable);
  request = received;
  co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
  // Shutting down both directions gives the client an end of stream after the answer.
  socket.shutdown(stream_protocol::socket::shutdown_both);
}

// Fixed credentials: the tests check that the password, and the header built from these
// credentials, never show up in the log.
RegistryCredentials credentials() {
  RegistryCredentials c;
  c.username = "robot";
  c.password = "s3cr3t-pa55";
  c.serveraddress = "registry.example";
  return c;
}

struct PullRun {
  // Empty if the pull coroutine never finished.
  std::optional<agent::Result<agent::Ok>> result;
  std::string request;
  std::string log;
};

// Without a response no acceptor is made, so nothing listens at `socket_path` and the connect
// fails.
PullRun run_pull(const std::filesystem::path& socket_path, std::optional<std::string> response) {
  asio::io_context io;
  PullRun run;
  std::optional<stream_protocol::acceptor> acceptor;
  if (response) {
    acceptor.emplace(io, stream_protocol::endpoint(socket_path.string()));
    asio::co_spawn(io, serve_once(*acceptor, *response, run.request), asio::detached);
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    run.result = co_await pull_image_reference_over_socket(socket_path.string(), "registry.example/team/app:1",
                                                           credentials());
  }, asio::detached);
  testing::internal::CaptureStderr();
  // Runs with no time limit; it returns once both coroutines are done.
  io.run();
  run.log = testing::internal::GetCapturedStderr();
  return run;
}

}  // namespace

TEST(RawPull, SendsTheExactRequestAndReadsTheChunkedAnswerToTheEnd) {
  const test_support::TempDir dir("raw_pull");
  const std::string record = "{\"status\":\"Downloaded newer image\"}\r\n";
  const std::string response = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      record.size(), record);
  const PullRun run = run_pull(dir.path() / "engine.sock", response);

  ASSERT_TRUE(run.result);
  EXPECT_TRUE(*run.result) << run.result->error().message;
  const auto auth = registry_auth_header(credentials());
  ASSERT_TRUE(auth);
  // Both "/" and ":" in the reference are percent-encoded, as %2F and %3A.
  EXPECT_EQ(run.request,
            "POST /v1.53/images/create?fromImage=registry.example%2Fteam%2Fapp%3A1 HTTP/1.1\r\n"
            "Host: docker\r\n"
            "User-Agent: plovane-agent\r\n"
            "X-Registry-Auth: " + *auth + "\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_NE(run.log.find("INFO: Attempting to pull image: registry.example/team/app:1\n"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("INFO: Successfully pulled image: registry.example/team/app:1\n"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(run.log.find(*auth), std::string::npos);
}

TEST(RawPull, ProgressErrorFailsThePull) {
  const test_support::TempDir dir("raw_pull");
  const PullRun run = run_pull(dir.path() / "engine.sock",
                               "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"a\"}\n{\"errorDetail\":{\"message\":\"unauthorized\"}}\n");
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().message, "Pull stream error: " + std::string("unauthorized"));
  EXPECT_EQ(run.log.find("s3cr3t"), std::string::npos);
}

// The socket file was never created, so the pull fails before any request is sent.
TEST(RawPull, MissingEngineIsAnIoErrorWithoutALogLine) {
  const test_support::TempDir dir("raw_pull");
  const PullRun run = run_pull(dir.path() / "missing.sock", std::nullopt);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_TRUE(run.result->error().message.starts_with("I/O error: "));
  // A failed connect is returned as an error but writes no ERROR line.
  EXPECT_EQ(run.log.find("ERROR"), std::string::npos) << run.log;
}
