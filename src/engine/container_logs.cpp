#include "engine/container_logs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "engine/engine_client.hpp"
#include "engine/engine_errors.hpp"
#include "engine/engine_paths.hpp"
#include "engine/docker_records.hpp"

namespace agent::engine {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using local = asio::local::stream_protocol;

namespace {

constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);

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
  if (!response) co_return engine_unreachable(response.error().message);
  if (response->status / 100 != 2) co_return engine_reply_error(response->status, response->body);
  co_return decode_container_inspection(response->body);
}

std::string container_logs_target(std::string_view name, std::int32_t since) {
  return fmt::format("{}?follow=true&stdout=true&stderr=true&since={}&until=0&timestamps=true&tail=all",
                     container_action_target(name, "logs"), since);
}

asio::awaitable<Result<std::unique_ptr<ContainerLogStream>>> ContainerLogStream::open(
    std::string socket_path, std::string name, std::int32_t since, bool tty,
    std::chrono::steady_clock::duration head_timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, head_timeout);
  auto stream = std::make_unique<ContainerLogStream>(local::socket(executor));
  const std::string describe = fmt::format("the container engine at {}", socket_path);

  auto connected = co_await (stream->socket_.async_connect(local::endpoint(socket_path), awaitable_tuple) ||
                             deadline.async_wait(awaitable_tuple));
  if (connected.index() == 1) co_return engine_io_error(fmt::format("connecting to {} timed out", describe));
  if (auto [ec] = std::get<0>(connected); ec) {
    co_return engine_io_error(fmt::format("error connecting to {}: {}", describe, ec.message()));
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", container_logs_target(name, since));
  auto written = co_await (asio::async_write(stream->socket_, asio::buffer(request), awaitable_tuple) ||
                           deadline.async_wait(awaitable_tuple));
  if (written.index() == 1) co_return engine_io_error(fmt::format("sending to {} timed out", describe));
  if (auto [ec, n] = std::get<0>(written); ec) {
    co_return engine_io_error(fmt::format("error sending request to {}: {}", describe, ec.message()));
  }

  // The head (and for a refusal the whole answer) within the bound.
  std::string body;
  StreamedAnswer& answer = stream->answer_;
  while (!answer.head_done() || (answer.status() / 100 != 2 && !answer.done())) {
    auto read = co_await (stream->socket_.async_read_some(asio::buffer(stream->buffer_), awaitable_tuple) ||
                          deadline.async_wait(awaitable_tuple));
    if (read.index() == 1) co_return engine_io_error(fmt::format("no answer from {} in time", describe));
    auto [ec, n] = std::get<0>(read);
    if (ec == asio::error::eof && answer.head_done()) {
      if (auto finished = answer.finish(); !finished) co_return finished.error();
      break;
    }
    if (ec) co_return engine_io_error(fmt::format("error reading reply from {}: {}", describe, ec.message()));
    if (auto fed = answer.feed(std::string_view(stream->buffer_.data(), n), body); !fed) co_return fed.error();
  }
  if (answer.status() / 100 != 2) co_return engine_reply_error(answer.status(), body);

  const std::string content_type = answer.header("Content-Type");
  // Older engines call every log stream raw; then the container's terminal setting tells.
  stream->raw_ = content_type.find("multiplexed-stream") == std::string::npos && tty;
  stream->ended_ = answer.done();
  if (auto taken = stream->take(body, stream->pending_frames_); !taken) co_return taken.error();
  co_return std::move(stream);
}

Status ContainerLogStream::take(std::string_view body, std::vector<LogFrame>& frames) {
  if (body.empty()) return Ok{};
  if (raw_) {
    frames.push_back(LogFrame{LogFrame::Source::Terminal, std::string(body)});
    return Ok{};
  }
  return decoder_.feed(body, frames);
}

asio::awaitable<Result<std::optional<std::vector<LogFrame>>>> ContainerLogStream::read() {
  std::vector<LogFrame> frames = std::exchange(pending_frames_, {});
  if (!frames.empty()) co_return std::optional(std::move(frames));
  if (ended_) co_return std::optional<std::vector<LogFrame>>();
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), awaitable_tuple);
  if (ec == asio::error::eof) {
    ended_ = true;
    if (auto finished = answer_.finish(); !finished) co_return finished.error();
    co_return std::optional<std::vector<LogFrame>>();
  }
  if (ec) co_return engine_io_error(ec.message());
  body_.clear();
  if (auto fed = answer_.feed(std::string_view(buffer_.data(), n), body_); !fed) co_return fed.error();
  if (auto taken = take(body_, frames); !taken) co_return taken.error();
  ended_ = answer_.done();
  co_return std::optional(std::move(frames));
}

}  // namespace agent::engine
