/*
 * Talks to a container engine over its Unix socket: one call inspects a container for its running
 * state and terminal setting, another follows its logs. ContainerLogStream::open sends the logs
 * request and reads a refusal's body within the same deadline. Otherwise it hands the open stream
 * to a detached read_chunks coroutine, which fills a bounded queue shared through a Reader. read
 * takes one piece from that queue and turns it into frames, raw or through the decoder, and it
 * reports quiet windows, the end and errors. The destructor closes the queue and posts a
 * cancellation to the reader, which holds its own share of the Reader.
 */
#include "engine/container_logs.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/spawn.hpp"
#include "engine/docker_records.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_errors.hpp"
#include "engine/engine_paths.hpp"
#include "engine/engine_stream.hpp"
#include "sync/async_queue.hpp"

namespace agent::engine {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

const bj::object* member_object(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value ? value->if_object() : nullptr;
}

}  // namespace

Result<ContainerInspection> decode_container_inspection(std::string_view body) {
  boost::system::error_code ec;
  const bj::value document = bj::parse(body, ec);
  if (ec) return engine_json_error(ec.message());
  const bj::object* object = document.if_object();
  if (object == nullptr) return engine_json_error("the inspection is not a JSON object");
  ContainerInspection inspection;
  // A string Status wins over the Running flag, and only "running" counts as running. Without
  // either field, or without State or Config, the fields keep ContainerInspection's defaults.
  if (const bj::object* state = member_object(*object, "State")) {
    if (const bj::value* status = state->if_contains("Status"); status && status->is_string()) {
      inspection.running = status->get_string() == "running";
    } else if (const bj::value* running = state->if_contains("Running"); running && running->is_bool()) {
      inspection.running = running->get_bool();
    }
  }
  if (const bj::object* config = member_object(*object, "Config")) {
    if (const bj::value* tty = config->if_contains("Tty"); tty && tty->is_bool()) inspection.tty = tty->get_bool();
  }
  return inspection;
}

asio::awaitable<Result<ContainerInspection>> inspect_container(std::string socket_path, std::string name,
                                                               std::chrono::steady_clock::duration timeout) {
  const EngineEndpoint endpoint{EngineEndpoint::Kind::Unix, std::move(socket_path), {}, {}};
  EngineRequest request{http::verb::get, container_action_target(name, "json"), {}, std::nullopt};
  auto response = co_await engine_request(endpoint, std::move(request), timeout);
  // A failed request means the engine was not reached. Any status outside 2xx is an error that
  // carries the engine's reply body.
  if (!response) co_return engine_unreachable(response.error().message);
  if (response->status / 100 != 2) co_return engine_reply_error(response->status, response->body);
  co_return decode_container_inspection(response->body);
}

std::string container_logs_target(std::string_view name, std::int32_t since) {
  // `since` is inserted as a plain integer; every other parameter is the same on every call.
  return fmt::format("{}?follow=true&stdout=true&stderr=true&since={}&until=0&timestamps=true&tail=all",
                     container_action_target(name, "logs"), since);
}

namespace {

using Chunk = Result<std::optional<std::string>>;  // a piece of the body, none at its end, or the error
// Pieces the reader may hold ahead of the follower; beyond that it waits, and the engine's
// bytes wait in the connection.
constexpr std::size_t CHUNK_QUEUE = 16;
// Most of a refusal's answer kept for its message.
constexpr std::size_t REFUSAL_BODY_LIMIT = 64 * 1024;

// The rest of a refusal's answer, within `deadline`.
asio::awaitable<Result<std::string>> refusal_body(EngineStream& stream, Clock::time_point deadline) {
  std::string body;
  // The limit is checked before each read, so the body may exceed it by up to one chunk. The time
  // left is clamped at zero rather than going negative.
  while (body.size() < REFUSAL_BODY_LIMIT) {
    const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto piece = co_await stream.next_chunk(left);
    if (!piece) co_return engine_io_error(piece.error().message);
    if (!*piece) break;
    body += **piece;
  }
  co_return body;
}

std::string header_value(const net::Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    // Matches case-insensitively; the first match wins, and an absent header gives an empty
    // string.
    if (beast::iequals(field, name)) return value;
  }
  return {};
}

}  // namespace

struct ContainerLogStream::Reader {
  // Shared by the stream and its reader coroutine. The queue holds at most CHUNK_QUEUE pieces, and
  // `stop` is the signal whose slot is bound to the coroutine.
  Reader(const asio::any_io_executor& on, EngineStream opened)
      : executor(on), stream(std::move(opened)), chunks(on, CHUNK_QUEUE) {}
  asio::any_io_executor executor;
  EngineStream stream;
  sync::AsyncQueue<Chunk> chunks;
  asio::cancellation_signal stop;
};

namespace {

// Moves the body's pieces into the queue until the body ends or breaks (both queued last), or
// the owner has gone.
asio::awaitable<void> read_chunks(std::shared_ptr<ContainerLogStream::Reader> reader) {
  for (;;) {
    Chunk chunk = co_await reader->stream.next_chunk(std::nullopt);
    const bool last = !chunk || !*chunk;
    // A failed push ends the loop. After the error or end piece has been queued, nothing more is
    // read.
    if (!co_await reader->chunks.push(std::move(chunk)) || last) co_return;
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ContainerLogStream>>> ContainerLogStream::open(
    std::string socket_path, std::string name, std::int32_t since, bool tty, Clock::duration head_timeout) {
  // Taken before opening, so reading a refusal's body shares the head timeout with the request
  // itself.
  const auto deadline = Clock::now() + head_timeout;
  EngineEndpoint endpoint{EngineEndpoint::Kind::Unix, std::move(socket_path), {}, {}};
  EngineRequest request{http::verb::get, container_logs_target(name, since), {}, std::nullopt};
  auto opened = co_await open_engine_stream(std::move(endpoint), std::move(request), head_timeout);
  if (!opened) co_return engine_io_error(opened.error().message);
  if (opened->status() / 100 != 2) {
    auto body = co_await refusal_body(*opened, deadline);
    if (!body) co_return std::move(body).error();
    co_return engine_reply_error(opened->status(), *body);
  }
  // Older engines call every log stream raw; then the container's terminal setting tells.
  const bool raw = header_value(opened->headers(), "Content-Type").find("multiplexed-stream") == std::string::npos && tty;
  const auto executor = co_await asio::this_coro::executor;
  auto reader = std::make_shared<Reader>(executor, std::move(*opened));
  // The coroutine holds one share of the Reader and the ContainerLogStream another, so the state
  // lasts until both are done.
  spawn_detached(executor, read_chunks(reader), "container_log_reader", reader->stop.slot());
  co_return std::make_unique<ContainerLogStream>(std::move(reader), raw);
}

ContainerLogStream::ContainerLogStream(std::shared_ptr<Reader> reader, bool raw) : reader_(std::move(reader)), raw_(raw) {}

ContainerLogStream::~ContainerLogStream() {
  reader_->chunks.close();
  // On the reader's executor, where its wait runs; the reader keeps its state alive until it ends.
  asio::post(reader_->executor, [reader = reader_] { reader->stop.emit(asio::cancellation_type::all); });
}

Status ContainerLogStream::take(std::string_view body, std::vector<LogFrame>& frames) {
  // An empty piece gives no frames and leaves the decoder untouched.
  if (body.empty()) return Ok{};
  // In raw mode each piece becomes one Terminal frame as it stands, with no framing to decode.
  if (raw_) {
    frames.push_back(LogFrame{LogFrame::Source::Terminal, std::string(body)});
    return Ok{};
  }
  return decoder_.feed(body, frames);
}

asio::awaitable<Result<LogRead>> ContainerLogStream::read(std::optional<Clock::duration> window) {
  // Named values: GCC 12 mishandles temporaries inside co_return operands.
  LogRead got;
  // A decode failure held back by the previous read is reported once. ended_ is already set, so
  // the read after it returns Ended.
  if (broken_) {
    Error broken = *std::exchange(broken_, std::nullopt);
    co_return broken;
  }
  if (ended_) {
    got.kind = LogRead::Kind::Ended;
    co_return got;
  }
  std::optional<Chunk> chunk;
  // With a window, a timeout means no output arrived in that time (Quiet), not that the stream
  // ended.
  if (window) {
    chunk = co_await reader_->chunks.pop_for(*window);
    if (!chunk) {
      got.kind = LogRead::Kind::Quiet;
      co_return got;
    }
  } else {
    while (!chunk) chunk = co_await reader_->chunks.pop_for(std::chrono::hours(1));
  }
  // An error from the engine stream ends the stream, and later reads return Ended.
  if (!*chunk) {
    ended_ = true;
    co_return engine_io_error(chunk->error().message);
  }
  if (!**chunk) {
    ended_ = true;
    got.kind = LogRead::Kind::Ended;
    co_return got;
  }
  // A decode failure ends the stream either way. When no frames came before it, the failure is
  // returned at once.
  if (auto taken = take(***chunk, got.frames); !taken) {
    ended_ = true;
    if (got.frames.empty()) co_return taken.error();
    broken_ = std::move(taken).error();  // told at the next read, after the frames before it
  }
  co_return got;
}

}  // namespace agent::engine
