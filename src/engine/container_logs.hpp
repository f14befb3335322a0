#pragma once
// Following a container's log through the engine API: the inspection that tells whether the
// container runs, and the log stream, a long-lived answer read as it arrives. The 120 s
// engine bound covers connecting and the answer's head; a quiet follow stream is never cut.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "engine/log_stream.hpp"

namespace agent::engine {

struct ContainerInspection {
  bool running = false;  // the engine reports the state "running"
  bool tty = false;      // the container writes a raw terminal stream
};

// The answer body of GET /containers/{name}/json.
Result<ContainerInspection> decode_container_inspection(std::string_view body);

// GET /containers/{name}/json on the engine's Unix socket, within `timeout`.
boost::asio::awaitable<Result<ContainerInspection>> inspect_container(std::string socket_path, std::string name,
                                                                      std::chrono::steady_clock::duration timeout);

// GET: the whole log with time stamps, followed, from `since` (seconds since the Unix epoch).
std::string container_logs_target(std::string_view name, std::int32_t since);

class ContainerLogStream {
 public:
  // Connects to the engine's socket and asks for the container's log; the answer's head must
  // come within `head_timeout`. A refusal is an engine error with the engine's message.
  static boost::asio::awaitable<Result<std::unique_ptr<ContainerLogStream>>> open(
      std::string socket_path, std::string name, std::int32_t since, bool tty,
      std::chrono::steady_clock::duration head_timeout);

  // Waits for more of the log: the frames that arrived (none when the bytes held no whole
  // frame yet), none once the stream has ended, or the error that broke it. A cancelled wait
  // loses nothing: the next call goes on where it stopped.
  boost::asio::awaitable<Result<std::optional<std::vector<LogFrame>>>> read();

  explicit ContainerLogStream(boost::asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

 private:
  Status take(std::string_view bytes, std::vector<LogFrame>& frames);

  boost::asio::local::stream_protocol::socket socket_;
  StreamedAnswer answer_;
  MultiplexedStreamDecoder decoder_;
  bool raw_ = false;
  bool ended_ = false;
  std::vector<LogFrame> pending_frames_;  // what came with the head
  std::string body_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

}  // namespace agent::engine
