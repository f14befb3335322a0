// A connection to the portal as bytes: requests read with the server's parser and limits, one
// after another while the connection is kept alive, each answered by the router, its reply
// assembled and serialised. Properties: a head over the limit is never accepted; every reply
// reads back as the HTTP response it was meant to be; a header-logo write either stores
// exactly the body it was sent, or leaves the stored logo as it was.
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "fuzz_check.hpp"
#include "portal/app_tiles.hpp"
#include "portal/header_logo.hpp"
#include "portal/request_reading.hpp"
#include "portal/router.hpp"
#include "portal/web_server.hpp"

using namespace agent;
using namespace agent::portal;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// The tiles come from the container engine, which is not here: "/apps" answers as with no app.
boost::asio::awaitable<Reply> agent::portal::serve_apps(const RequestHead&) {
  co_return Reply{200, {{"ETag", "\"tag\""}}, R"({"apps":{"deviceName":"Plovane","list":[]}})"};
}

namespace {

using namespace std::string_view_literals;
constexpr std::array<EmbeddedFile, 3> FILES{{
    {"/assets/index-abc123.js"sv, "console.log(1)"sv},
    {"/favicon.ico"sv, "\x00\x00\x01\x00"sv},
    {"/index.html"sv, "<!doctype html><title>portal</title>\xff"sv},
}};
constexpr int REQUESTS_PER_CONNECTION = 8;

// The asset store's folder, in memory-backed storage, removed at exit.
struct AssetsFolder {
  fs::path path;
  AssetsFolder() {
    std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz-assets-XXXXXX" : "/tmp/fuzz-assets-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
    ::setenv("PLOVANE_ASSETS_DIR", pattern.c_str(), 1);
  }
  ~AssetsFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The connection's bytes not read yet, taken in pieces as a socket would hand them over.
struct Connection {
  std::string_view rest;
  std::size_t piece;
};

// The body of the request being parsed, as the server hands it to the logo upload.
class FuzzedBody final : public RequestBody {
 public:
  FuzzedBody(Connection& connection, RequestParser& parser)
      : connection_(connection), parser_(parser), buffer_(connection.piece, '\0') {}

  asio::awaitable<BodyPiece> next_chunk() override { co_return next(); }

  BodyPiece next() {
    std::string& buffer = buffer_;
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      body.more = true;
      beast::error_code error;
      if (connection_.rest.empty()) {
        parser_.put_eof(error);
        if (error) return BodyPiece{BodyPiece::Kind::Stream, error.message()};
      } else {
        const std::size_t used = parser_.put(asio::buffer(connection_.rest.data(), connection_.rest.size()), error);
        connection_.rest.remove_prefix(used);
        // Bytes it cannot take yet, and nothing more comes: the connection ends there.
        if (error == http::error::need_more && used == 0) connection_.rest = {};
        if (error == http::error::need_buffer || error == http::error::need_more) error = {};
        if (error) return BodyPiece{BodyPiece::Kind::Stream, error.message()};
      }
      const std::size_t filled = buffer.size() - parser_.get().body().size;
      if (filled > 0) {
        received_.append(buffer.data(), filled);
        return BodyPiece{BodyPiece::Kind::Data, buffer.substr(0, filled)};
      }
    }
    return BodyPiece{};
  }

  const std::string& received() const { return received_; }

 private:
  Connection& connection_;
  RequestParser& parser_;
  std::string buffer_;
  std::string received_;
};

// What the server does with the body of a route that takes none: reads and drops a bounded amount.
bool discard_body(FuzzedBody& body, RequestParser& parser) {
  if (const auto length = parser.content_length(); length && *length > DISCARDED_BODY_LIMIT) return false;
  for (;;) {
    const BodyPiece piece = body.next();
    if (piece.kind == BodyPiece::Kind::End) return true;
    if (piece.kind != BodyPiece::Kind::Data || body.received().size() > DISCARDED_BODY_LIMIT) return false;
  }
}

asio::awaitable<void> route(const Portal& portal, const RequestHead& head, RequestBody& body, std::optional<Reply>& out) {
  out = co_await handle_request(portal, head, body);
}

Reply handle(asio::io_context& io, const Portal& portal, const RequestHead& head, RequestBody& body) {
  std::optional<Reply> reply;
  asio::co_spawn(io, route(portal, head, body, reply), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  io.restart();
  FUZZ_CHECK(reply.has_value());
  return std::move(*reply);
}

bool has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

asio::awaitable<void> read_streamed(StreamedBody& body, std::string& out) {
  std::array<char, 4096> piece;
  while (out.size() < body.size()) {
    auto got = co_await body.read(piece);
    FUZZ_CHECK(got && *got > 0);
    out.append(piece.data(), *got);
  }
}

// The bytes of a streamed body, as the server reads them while it sends them.
std::string streamed_bytes(asio::io_context& io, StreamedBody& body) {
  std::string bytes;
  asio::co_spawn(io, read_streamed(body, bytes), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  io.restart();
  return bytes;
}

// The reply as it goes out, read back by a client.
void check_response(asio::io_context& io, const Reply& reply, bool head_request) {
  auto response = assemble_response(reply, head_request);
  std::ostringstream wire;
  wire << response;
  std::string bytes = wire.str();
  const bool streams = reply.streamed && !head_request && has_body(response.result_int()) && response.result_int() == reply.status;
  const std::string body = streams ? streamed_bytes(io, *reply.streamed) : reply.body;
  if (streams) bytes += body;
  http::response_parser<http::string_body> client;
  client.skip(head_request);
  client.eager(true);
  beast::error_code error;
  const std::size_t used = client.put(asio::buffer(bytes), error);
  if (!error && !client.is_done()) client.put_eof(error);
  FUZZ_CHECK(!error);
  FUZZ_CHECK(client.is_done());
  FUZZ_CHECK(used == bytes.size());
  const auto& read = client.get();
  if (read.result_int() == 500 && reply.status != 500) {
    FUZZ_CHECK(read.body() == (head_request ? "" : "Failed to build response"));  // a header that may not be sent
    return;
  }
  FUZZ_CHECK(read.result_int() == reply.status);
  if (head_request || !has_body(reply.status)) {
    FUZZ_CHECK(read.body().empty());
  } else {
    FUZZ_CHECK(read.body() == body);
  }
  for (const auto& [name, value] : reply.headers) FUZZ_CHECK(read.count(name) > 0);
}

std::optional<std::string> stored_logo(asio::io_context& io) {
  auto logo = load_header_logo();
  if (!logo) return std::nullopt;
  return streamed_bytes(io, *logo->content);
}

// One request off the connection; false when the connection ends after it.
bool serve_one(asio::io_context& io, const Portal& portal, Connection& connection) {
  RequestParser parser;
  limit_request(parser);
  // The head: bytes handed over in pieces until it is complete, as the server reads it.
  std::size_t window = 0;
  std::size_t head_bytes = 0;
  for (;;) {
    window = std::min(connection.rest.size(), window + connection.piece);
    beast::error_code error;
    const std::size_t used = parser.put(asio::buffer(connection.rest.data(), window), error);
    if (error == http::error::need_more && window < connection.rest.size()) continue;
    if (error == http::error::need_more) parser.put_eof(error);
    if (error) {
      if (const auto refusal = refusal_of_unreadable_head(error)) {
        FUZZ_CHECK(refusal->status == 400 || refusal->status == 431);
        check_response(io, *refusal, false);
      }
      return false;
    }
    head_bytes += used;
    connection.rest.remove_prefix(used);
    window = 0;
    if (parser.is_header_done()) break;
  }
  // The parser bounds the request line and the fields each by the limit, not the two together.
  FUZZ_CHECK(head_bytes <= 2 * HEADER_LIMIT);

  const RequestHead& head = parser.get().base();
  const std::string_view path = request_path(head.target());
  FUZZ_CHECK(path.find('?') == std::string_view::npos);
  FUZZ_CHECK(path == "/" || head.target().find(path) != std::string_view::npos);
  const bool logo_write = path == HEADER_LOGO_PATH &&
                          (head.method() == http::verb::post || head.method() == http::verb::put ||
                           head.method() == http::verb::delete_);
  FUZZ_CHECK(reads_body(head) == (logo_write && head.method() != http::verb::delete_));

  const auto logo_before = logo_write ? stored_logo(io) : std::nullopt;
  FuzzedBody body(connection, parser);
  Reply reply;
  bool body_complete = true;
  if (reads_body(head)) {
    reply = handle(io, portal, head, body);
    body_complete = parser.is_done();
  } else {
    body_complete = discard_body(body, parser);
    FuzzedBody none(connection, parser);
    reply = handle(io, portal, head, none);
  }
  FUZZ_CHECK(reply.status >= 200 && reply.status <= 599);
  check_response(io, reply, head.method() == http::verb::head);

  if (logo_write) {
    const auto logo_after = stored_logo(io);
    if (reply.status != 200) {
      FUZZ_CHECK(logo_after == logo_before);
    } else if (head.method() == http::verb::delete_) {
      FUZZ_CHECK(!logo_after.has_value());
    } else {
      FUZZ_CHECK(logo_after == body.received());
    }
  }
  return parser.get().keep_alive() && body_complete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AssetsFolder assets;
  static asio::io_context io;
  if (size == 0) return 0;
  // The first byte: how the bytes arrive (one piece, or pieces of 1 to 64 bytes) and the mode.
  Connection connection{fuzz::as_text(data + 1, size - 1), data[0] & 0x40 ? size : (data[0] & 0x3f) + 1u};
  const Portal portal{std::make_shared<ConnectionMode>(data[0] & 0x80 ? Mode::online : Mode::autonomous), FILES};
  for (int request = 0; request < REQUESTS_PER_CONNECTION && !connection.rest.empty(); ++request) {
    if (!serve_one(io, portal, connection)) break;
  }
  return 0;
}
