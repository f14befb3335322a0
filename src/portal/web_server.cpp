#include "portal/web_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "portal/admission.hpp"
#include "portal/memory_return.hpp"
#include "portal/request_reading.hpp"
#include "portal/router.hpp"
#include "sync/timers.hpp"

namespace agent::portal {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// After a reply that ends the connection, what the client still sends is read and dropped
// for this long, so that the reply is not lost to a reset.
constexpr std::chrono::seconds LINGER_TIMEOUT{2};
constexpr std::size_t LINGER_LIMIT = 16 * 1024 * 1024;
// What the connection buffers from the socket: a header, or a part of a body.
constexpr std::size_t READ_BUFFER_LIMIT = HEADER_LIMIT + 64 * 1024;
// What a connection reads into while it waits for its next request.
constexpr std::size_t IDLE_BUFFER_LIMIT = 4 * 1024;
// The largest piece of a body handed to a handler at once, and of a streamed reply sent at once.
constexpr std::size_t BODY_PIECE_SIZE = 64 * 1024;
// Pause after an accept that failed for want of resources (descriptors, memory).
constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};

using Parser = RequestParser;
// A counting semaphore: a connection holds one element while it is served.
using ConnectionSlots = asio::experimental::concurrent_channel<void(error_code)>;

class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}
  SlotHold(SlotHold&&) = default;
  ~SlotHold() {
    if (slots_) slots_->try_receive([](error_code) {});
  }

 private:
  std::shared_ptr<ConnectionSlots> slots_;
};

// What a connection holds while it is served: a slot of the server's and one of its client's.
// Its end has the memory it freed returned to the system.
struct ConnectionHolds {
  ConnectionHolds(SlotHold slot, ClientConnections::Hold client, std::shared_ptr<MemoryReturn> memory)
      : slot(std::move(slot)), client(std::move(client)), memory(std::move(memory)) {}
  ConnectionHolds(ConnectionHolds&&) = default;
  ~ConnectionHolds() {
    if (memory) memory->soon();
  }
  SlotHold slot;
  ClientConnections::Hold client;
  std::shared_ptr<MemoryReturn> memory;
};

class NoBody final : public RequestBody {
 public:
  asio::awaitable<BodyPiece> next_chunk() override { co_return BodyPiece{}; }
};

// The body of the request being parsed, read piece by piece; each piece waits up to
// BODY_PIECE_TIMEOUT, and the whole body ends by BODY_DEADLINE from the construction. A client
// that asked to be told to continue is told so before the first read, so a handler that refuses
// early never invites the body.
class ParsedBody final : public RequestBody {
 public:
  ParsedBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, bool continue_pending)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        continue_pending_(continue_pending),
        deadline_(std::chrono::steady_clock::now() + BODY_DEADLINE) {}

  asio::awaitable<BodyPiece> next_chunk() override {
    using namespace asio::experimental::awaitable_operators;
    if (parser_.is_done()) co_return BodyPiece{};
    const auto within_deadline = [&](auto wait) { return std::min(std::chrono::steady_clock::now() + wait, deadline_); };
    if (std::exchange(continue_pending_, false)) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(within_deadline(TRANSFER_TIMEOUT));
      auto [error, written] = co_await asio::async_write(stream_, asio::buffer(go_on), as_tuple_awaitable);
      if (error == beast::error::timeout) co_return BodyPiece{BodyPiece::Kind::Stalled, {}};
      if (error) co_return BodyPiece{BodyPiece::Kind::Stream, error.message()};
    }
    stream_.expires_never();
    // Made at the first read: a handler that refuses at once never needs it.
    if (piece_.empty()) piece_.resize(BODY_PIECE_SIZE);
    asio::steady_timer deadline(co_await asio::this_coro::executor, within_deadline(BODY_PIECE_TIMEOUT));
    for (;;) {
      auto& body = parser_.get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      body.more = true;
      auto outcome = co_await (http::async_read_some(stream_, buffer_, parser_, as_tuple_awaitable) ||
                               deadline.async_wait(as_tuple_awaitable));
      if (outcome.index() == 1) co_return BodyPiece{BodyPiece::Kind::Stalled, {}};
      auto [error, consumed] = std::get<0>(outcome);
      if (error == http::error::need_buffer) error = {};
      if (error) co_return BodyPiece{BodyPiece::Kind::Stream, error.message()};
      const std::size_t filled = piece_.size() - parser_.get().body().size;
      if (filled > 0) co_return BodyPiece{BodyPiece::Kind::Data, std::string(piece_.data(), filled)};
      if (parser_.is_done()) co_return BodyPiece{};
    }
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool continue_pending_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<char> piece_;
};

bool expects_continue(const RequestHead& head) {
  return beast::iequals(head[http::field::expect], "100-continue");
}

// Reads and drops the body of a request whose handler takes none; false when it was too
// large or could not be read, so the connection must close.
asio::awaitable<bool> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  if (parser.is_done()) co_return true;
  if (const auto length = parser.content_length(); length && *length > DISCARDED_BODY_LIMIT) co_return false;
  std::array<char, 8192> sink;
  std::size_t total = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = sink.data();
    body.size = sink.size();
    body.more = true;
    stream.expires_after(TRANSFER_TIMEOUT);
    auto [error, consumed] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    if (error == http::error::need_buffer) error = {};
    if (error) co_return false;
    total += sink.size() - parser.get().body().size;
    if (total > DISCARDED_BODY_LIMIT) co_return false;
  }
  co_return true;
}

// Stops sending, then drops what the client still sends for a moment before closing.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(LINGER_TIMEOUT);
  std::array<char, 16 * 1024> sink;
  for (std::size_t drained = 0; drained < LINGER_LIMIT;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(sink), as_tuple_awaitable);
    if (error) break;
    drained += read;
  }
  stream.close();
}

// Sends the reply, a streamed body piece by piece after the head, all within TRANSFER_TIMEOUT;
// false when the connection cannot go on (a failed write, or a streamed body that could not be
// read to its announced length).
asio::awaitable<bool> send_reply(beast::tcp_stream& stream, Reply reply, bool head_request, bool keep_alive,
                                 unsigned version = 11) {
  reply = sendable(std::move(reply));
  const std::shared_ptr<StreamedBody> streamed = head_request ? nullptr : reply.streamed;
  auto response = assemble_response(std::move(reply), head_request);
  response.version(version);
  response.keep_alive(keep_alive);
  stream.expires_after(TRANSFER_TIMEOUT);
  if (!streamed || !response.has_content_length()) {
    auto [error, written] = co_await http::async_write(stream, response, as_tuple_awaitable);
    co_return !error;
  }
  http::response_serializer<http::string_body> serializer(response);
  auto [error, written] = co_await http::async_write_header(stream, serializer, as_tuple_awaitable);
  if (error) co_return false;
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(BODY_PIECE_SIZE, streamed->size())));
  for (std::uint64_t left = streamed->size(); left > 0;) {
    auto got = co_await streamed->read(piece);
    // The length has been announced: only closing the connection tells the client.
    if (!got || *got == 0) co_return false;
    auto [write_error, sent] = co_await asio::async_write(stream, asio::buffer(piece.data(), *got), as_tuple_awaitable);
    if (write_error) co_return false;
    left -= *got;
  }
  co_return true;
}

asio::awaitable<void> reply_and_close(beast::tcp_stream& stream, Reply reply) {
  // Not inside the condition: g++ 12 mishandles a co_await there.
  const bool sent = co_await send_reply(stream, std::move(reply), false, false);
  if (sent) co_await close_gracefully(stream);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Portal> portal, ConnectionHolds) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(READ_BUFFER_LIMIT);
  for (;;) {
    if (buffer.size() == 0) {
      // Between requests a connection keeps at most a small buffer.
      if (buffer.capacity() > IDLE_BUFFER_LIMIT) buffer.shrink_to_fit();
      stream.expires_after(IDLE_TIMEOUT);
      auto [error, read] = co_await stream.async_read_some(buffer.prepare(IDLE_BUFFER_LIMIT), as_tuple_awaitable);
      if (error) co_return;
      buffer.commit(read);
    }
    Parser parser;
    limit_request(parser);
    stream.expires_after(HEADER_TIMEOUT);
    auto [error, consumed] = co_await http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    if (auto refusal = refusal_of_unreadable_head(error)) {
      // Arguments of co_await are named: g++ 12 may destroy temporaries there twice.
      co_await reply_and_close(stream, std::move(*refusal));
      co_return;
    }
    if (error) co_return;

    const RequestHead& head = parser.get().base();
    Reply reply;
    bool body_complete = false;
    if (reads_body(head)) {
      ParsedBody body(stream, buffer, parser, expects_continue(head));
      reply = co_await handle_request(*portal, head, body);
      body_complete = parser.is_done();
    } else {
      body_complete = co_await discard_body(stream, buffer, parser);
      NoBody none;
      reply = co_await handle_request(*portal, head, none);
    }
    // A body left unread would be taken for the next request.
    const bool keep_alive = parser.get().keep_alive() && body_complete;
    const bool sent =
        co_await send_reply(stream, std::move(reply), head.method() == http::verb::head, keep_alive, head.version());
    if (!sent) co_return;
    if (!keep_alive) {
      co_await close_gracefully(stream);
      co_return;
    }
  }
}

// Failures of one accept that leave the listening socket usable.
bool is_transient_accept_error(const error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_memory ||
         error == asio::error::no_buffer_space || error == asio::error::connection_aborted ||
         error == asio::error::interrupted || error.value() == ENFILE;
}

}  // namespace

asio::awaitable<void> WebServer::start(WebServer server) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  error_code error;
  acceptor.open(server.addr.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(server.addr, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    log::error("Could not bind the web server to {}:{}: {}", server.addr.address().to_string(), server.addr.port(),
               error.message());
    co_return;
  }

  auto portal = std::make_shared<const Portal>(Portal{std::move(server.connection_mode)});
  auto slots = std::make_shared<ConnectionSlots>(executor, CONNECTION_LIMIT);
  ClientConnections clients(CONNECTIONS_PER_CLIENT);
  const auto memory_return = std::make_shared<MemoryReturn>(executor);
  for (;;) {
    const error_code no_error;
    co_await slots->async_send(no_error, asio::use_awaitable);
    SlotHold slot(slots);
    auto connection_strand = asio::make_strand(executor);
    auto [accept_error, socket] = co_await acceptor.async_accept(connection_strand, as_tuple_awaitable);
    if (accept_error && is_transient_accept_error(accept_error)) {
      log::warn("Web server could not accept a connection: {}", accept_error.message());
      co_await sync::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    if (accept_error) {
      log::error("Web server error: {}", accept_error.message());
      co_return;
    }
    // A client at its cap is closed at once, without a word: its own connections are all busy.
    error_code peer_error;
    const auto client = socket.remote_endpoint(peer_error);
    auto client_hold = peer_error ? std::nullopt : clients.admit(client.address());
    if (!client_hold) continue;
    const auto connection_executor = socket.get_executor();
    spawn_detached(connection_executor,
                   serve_connection(std::move(socket), portal, ConnectionHolds(std::move(slot), std::move(*client_hold), memory_return)),
                   "web connection");
  }
}

}  // namespace agent::portal
