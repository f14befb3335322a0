#pragma once
// An answer of the container engine read as it arrives: the head under one bound, then the body
// piece by piece, each wait for the next piece under a bound of its own, or under none for
// streams that may stay quiet for as long as they like (followed logs, ended by their owner).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "engine/engine_endpoint.hpp"
#include "engine/engine_request.hpp"
#include "net/http_message.hpp"

namespace agent::engine {

class EngineStream {
 public:
  struct Impl;
  explicit EngineStream(std::unique_ptr<Impl> impl);
  EngineStream(EngineStream&&) noexcept;
  EngineStream& operator=(EngineStream&&) noexcept;
  ~EngineStream();

  unsigned status() const;
  const net::Headers& headers() const;

  // The next piece of the body (chunked transfer decoded), or none once the body has ended.
  // `max_silence` bounds the wait for it; without one the wait ends only with the stream or
  // with the caller's cancellation.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk(
      std::optional<std::chrono::steady_clock::duration> max_silence);

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects, sends the request and reads the answer's head, all within `head_timeout`.
boost::asio::awaitable<Result<EngineStream>> open_engine_stream(EngineEndpoint endpoint, EngineRequest request,
                                                                std::chrono::steady_clock::duration head_timeout);

}  // namespace agent::engine
