#pragma once
// Following a container's log through the engine API: the inspection that tells whether the
// container runs, and the log stream, a long-lived answer read as it arrives. The 120 s
// engine bound covers connecting and the answer's head; a quiet follow stream is never cut.
#include <boost/asio/awaitable.hpp>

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

// What one wait for more of a followed log brought.
struct LogRead {
  enum class Kind {
    Frames,  // bytes arrived: `frames` holds the whole frames among them, maybe none yet
    Quiet,   // nothing arrived within the wait's window
    Ended,   // the stream has ended: the container stopped, or the engine closed it
  };
  Kind kind = Kind::Frames;
  std::vector<LogFrame> frames;
};

// A container's followed log, read through the engine stream (engine_stream.hpp) by a reader
// task of its own into a small queue, so that a wait with a window never cuts a read short and
// nothing that arrived is lost. Dropping the stream stops the reader.
class ContainerLogStream {
 public:
  // Connects to the engine's socket and asks for the container's log; the answer's head (and a
  // refusal's whole answer) must come within `head_timeout`. A refusal is an engine error with
  // the engine's message.
  static boost::asio::awaitable<Result<std::unique_ptr<ContainerLogStream>>> open(
      std::string socket_path, std::string name, std::int32_t since, bool tty,
      std::chrono::steady_clock::duration head_timeout);

  // Waits for more of the log, for at most `window` when one is given; an error is what broke
  // the stream, after which the stream counts as ended.
  boost::asio::awaitable<Result<LogRead>> read(std::optional<std::chrono::steady_clock::duration> window);

  struct Reader;
  ContainerLogStream(std::shared_ptr<Reader> reader, bool raw);
  ~ContainerLogStream();
  ContainerLogStream(const ContainerLogStream&) = delete;
  ContainerLogStream& operator=(const ContainerLogStream&) = delete;

 private:
  Status take(std::string_view bytes, std::vector<LogFrame>& frames);

  std::shared_ptr<Reader> reader_;
  MultiplexedStreamDecoder decoder_;
  const bool raw_;
  bool ended_ = false;
  std::optional<Error> broken_;  // what broke the stream, once the frames before it are out
};

}  // namespace agent::engine
