/*
 * Sends an authenticated image pull to the container engine over a Unix socket and hands the
 * engine's complete answer to handle_pull_response. The auth header and request text are built
 * before any socket exists, so a credential error returns without connecting. The stream's timer
 * is re-armed to `bound` before the connect, each partial write and each read, so the limit
 * applies to every single wait rather than to the whole pull.
 */
#include "engine/raw_pull.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include <fmt/format.h>

#include "engine/raw_pull_response.hpp"
#include "core/logger.hpp"

namespace agent::engine {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace {

// The text names the step and carries the system message and its numeric code, as in "connect:
// <message> (os error <value>)".
Error os_error(std::string_view step, const boost::system::error_code& ec) {
  return engine_io_error(fmt::format("{}: {} (os error {})", step, ec.message(), ec.value()));
}

}  // namespace

// The bound is the header's default, ENGINE_REQUEST_TIMEOUT.
asio::awaitable<Result<Ok>> pull_image_reference_with_registry_auth(std::string reference,
                                                                         RegistryCredentials credentials) {
  // Arguments of co_await are named: g++ 12 may destroy temporaries there twice.
  std::string socket_path(DEFAULT_ENGINE_SOCKET);
  co_return co_await pull_image_reference_over_socket(std::move(socket_path), std::move(reference),
                                                      std::move(credentials));
}

asio::awaitable<Result<Ok>> pull_image_reference_over_socket(std::string socket_path, std::string reference,
                                                             RegistryCredentials credentials,
                                                             std::chrono::steady_clock::duration bound) {
  log::info("Attempting to pull image: {}", reference);
  auto auth_header = registry_auth_header(credentials);
  if (!auth_header) co_return std::move(auth_header).error();
  const std::string request = raw_pull_request(reference, *auth_header);

  // An engine that stops answering must not hold the deployment for ever: connecting, writing
  // and each silence of the progress stream are bounded as for the engine client's pulls.
  beast::basic_stream<asio::local::stream_protocol> socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const asio::local::stream_protocol::endpoint engine(socket_path);
  // An expired timer ends the connect with an error, reported under the step "connect".
  socket.expires_after(bound);
  co_await socket.async_connect(engine, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return os_error("connect", ec);

  std::size_t written = 0;
  while (written < request.size()) {
    socket.expires_after(bound);
    // async_write_some may send only part of the buffer, so each call resumes at offset `written`.
    // A zero count without an error is treated as a failure, because it would otherwise repeat for
    // ever.
    const std::size_t n = co_await socket.async_write_some(asio::buffer(request.data() + written, request.size() - written),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return os_error("write", ec);
    if (n == 0) co_return engine_io_error("failed to write the whole request");
    written += n;
  }

  // The engine closes the connection after the answer.
  std::string response;
  char buffer[16 * 1024];
  for (;;) {
    socket.expires_after(bound);
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // The cap is checked before appending and before `ec` is examined, so it also covers bytes
    // delivered together with end of file.
    if (response.size() + n > ENGINE_BODY_LIMIT) {
      co_return engine_io_error(fmt::format("the pull's answer exceeds {} bytes", ENGINE_BODY_LIMIT));
    }
    response.append(buffer, n);
    // End of file is the normal end, since the request asks for "Connection: close". Bytes from
    // this same read were already appended above.
    if (ec == asio::error::eof) break;
    if (ec) co_return os_error("read", ec);
  }
  co_return handle_pull_response(reference, response);
}

}  // namespace agent::engine
