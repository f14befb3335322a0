/*
 * Sends one request through an engine stream and gathers the answer into a single HttpResponse,
 * whose status and headers come from the stream's head. For an ordinary answer, one deadline
 * covers the whole exchange. For a streamed answer, each wait for a piece gets the full timeout
 * anew. A body over ENGINE_BODY_LIMIT is an error.
 */
#include "engine/engine_client.hpp"

#include <fmt/format.h>

#include "engine/engine_stream.hpp"

namespace agent::engine {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<Result<net::HttpResponse>> engine_request(const EngineEndpoint& endpoint, EngineRequest request,
                                                                 Clock::duration timeout) {
  // Taken before connecting, so the time spent on connecting and the head counts against the
  // whole-answer bound too.
  const auto deadline = Clock::now() + timeout;
  const bool streamed = request.streamed_answer;
  auto stream = co_await open_engine_stream(endpoint, std::move(request), timeout);
  if (!stream) co_return std::move(stream).error();
  net::HttpResponse response{stream->status(), stream->headers(), {}, std::nullopt};
  for (;;) {
    // A whole-answer bound is the time left to the deadline for every wait.
    const Clock::duration bound = streamed ? timeout : std::max(deadline - Clock::now(), Clock::duration::zero());
    auto piece = co_await stream->next_chunk(bound);
    if (!piece) co_return std::move(piece).error();
    // An empty optional marks the end of the body.
    if (!*piece) break;
    // Checked before appending, so the body never grows past the limit: 10 bytes short of the
    // limit plus a 16-byte piece fails.
    if (response.body.size() + (*piece)->size() > ENGINE_BODY_LIMIT) {
      co_return Error{fmt::format("the container engine's answer exceeds {} bytes", ENGINE_BODY_LIMIT)};
    }
    response.body += **piece;
  }
  co_return response;
}

}  // namespace agent::engine
