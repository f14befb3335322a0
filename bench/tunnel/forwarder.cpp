// The tunnel's baseline: a minimal forwarder written the plain way with the agent's own libraries
// (Beast, Boost.JSON, OpenSSL), doing the same format work per request as the agent's tunnel:
//
//   consumer frame  -> envelope JSON, base64 payload, request JSON; the acknowledgement written
//   the request     -> a fresh HTTP/1.1 connection to forward_url + path, the whole answer read
//   the answer      -> response JSON with the body in base64 and the headers in lower case,
//                      base64 of that JSON in the producer envelope, one masked WebSocket frame
//
// and nothing else: no size limit, no time-outs, no reconnects, one request at a time. Its
// WebSocket connections are set up as the agent's are (no delay for small segments, no
// fragmentation, messages up to 64 MiB); the rest is Beast's defaults.
// Usage: tunnel-forwarder CONSUMER_URL PRODUCER_URL (wss://host[:port]/path; runs until killed).
// The broker's certificate is verified against the default trust store (SSL_CERT_FILE).
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// Holds a broker or forward address split for the resolver and the handshake; the port stays text
// because the resolver takes a service string.
struct Url {
  std::string host, port, target;
};

// scheme://host[:port]/target
Url parse_url(std::string_view url, std::string_view default_port) {
  url.remove_prefix(url.find("://") + 3);
  // With no slash, find gives npos and min turns it into the size, so the whole rest is the
  // authority and the target is empty.
  const auto slash = std::min(url.find('/'), url.size());
  const std::string_view authority = url.substr(0, slash);
  // With no colon, substr(0, npos) keeps the whole authority as the host and default_port is used;
  // "broker:8443" gives host "broker" and port "8443".
  const auto colon = authority.find(':');
  Url parsed{std::string(authority.substr(0, colon)),
             std::string(colon == authority.npos ? default_port : authority.substr(colon + 1)),
             std::string(url.substr(slash))};
  if (parsed.target.empty()) parsed.target = "/";
  return parsed;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every started group of three bytes, padding included: 5 bytes give 4 * (7
  // / 3) = 8 characters ending in one "=".
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

std::string base64_decode(std::string_view text) {
  // Three bytes per four characters is the most the text can hold; EVP_DecodeBlock counts the
  // padding as zero bytes, so the length is trimmed below.
  std::string out(3 * (text.size() / 4), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("bad base64");
  // "==" is tested first because it also ends with "="; "YQ==" decodes to 3 bytes and keeps 1.
  out.resize(length - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// Each layer's handshake runs over the one below it: resolve, TCP connect, TLS, then the WebSocket
// upgrade.
asio::awaitable<std::unique_ptr<Socket>> open_websocket(ssl::context& tls, const std::string& url_text) {
  const Url url = parse_url(url_text, "443");
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_unique<Socket>(executor, tls);
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  co_await beast::get_lowest_layer(*socket).async_connect(endpoints, asio::use_awaitable);
  // The option is set after the connect because it needs an open socket.
  beast::get_lowest_layer(*socket).socket().set_option(tcp::no_delay(true));
  // Sends the host name in the TLS hello so the broker can pick its certificate; the callback then
  // checks the certificate's name against the same host, alongside verify_peer from main.
  SSL_set_tlsext_host_name(socket->next_layer().native_handle(), url.host.c_str());
  socket->next_layer().set_verify_callback(ssl::host_name_verification(url.host));
  co_await socket->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  socket->read_message_max(64 * 1024 * 1024);
  socket->auto_fragment(false);
  co_await socket->async_handshake(url.host, url.target, asio::use_awaitable);
  co_return socket;
}

// Reads forward_url, method, path and headers with at(), which throws when one is absent; the
// throw ends serve, and main's handler exits with 1.
asio::awaitable<http::response<http::string_body>> forward(const json::object& request) {
  const Url url = parse_url(json::value_to<std::string>(request.at("forward_url")), "80");
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  beast::tcp_stream stream(executor);
  const auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  std::string method(request.at("method").as_string());
  // A lower-case method such as "get" goes out as "GET".
  std::transform(method.begin(), method.end(), method.begin(), ::toupper);
  std::string target(request.at("path").as_string());
  http::request<http::string_body> outgoing;
  outgoing.method_string(method);
  outgoing.target(target);
  // Set before the copied headers, so a "host" header in the request replaces it.
  outgoing.set(http::field::host, url.host + ":" + url.port);
  for (const auto& [name, value] : request.at("headers").as_object()) outgoing.set(name, value.as_string());
  // A null or absent body sends none; prepare_payload adds the Content-Length for a decoded one.
  if (const auto* body = request.if_contains("body"); body && body->is_string()) {
    outgoing.body() = base64_decode(body->as_string());
    outgoing.prepare_payload();
  }
  co_await http::async_write(stream, outgoing, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast's smaller default body limit is raised to the same 64 MiB as the WebSocket messages.
  parser.body_limit(64 * 1024 * 1024);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

// Repeated header names keep only the last value in "headers", while "header_pairs" keeps every
// field in order; two Set-Cookie fields give one entry and two pairs.
std::string wrapped_answer(const std::string& request_id, const http::response<http::string_body>& answer) {
  json::object headers;
  json::array pairs;
  for (const auto& field : answer) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    headers[name] = field.value();
    pairs.push_back(json::array{json::string(name), json::string(field.value())});
  }
  json::object response;
  response["type"] = "response";
  response["request_id"] = request_id;
  response["status"] = answer.result_int();
  response["headers"] = std::move(headers);
  response["header_pairs"] = std::move(pairs);
  // An empty body is sent as null, not as an empty string.
  if (answer.body().empty()) {
    response["body"] = nullptr;
  } else {
    response["body"] = base64_encode(answer.body());
  }
  // The response JSON travels base64-encoded inside the producer envelope, with the request id as
  // its context.
  return "{\"payload\":\"" + base64_encode(json::serialize(response)) + "\",\"context\":\"" + request_id + "\"}";
}

// Reads and drops every message from the producer, which also keeps its control frames handled
// while the serve loop only writes.
asio::awaitable<void> drain_receipts(Socket& producer) {
  for (;;) {
    beast::flat_buffer receipt;
    co_await producer.async_read(receipt, asio::use_awaitable);
  }
}

asio::awaitable<void> serve(ssl::context& tls, std::string consumer_url, std::string producer_url) {
  auto consumer = co_await open_websocket(tls, consumer_url);
  auto producer = co_await open_websocket(tls, producer_url);
  asio::co_spawn(co_await asio::this_coro::executor, drain_receipts(*producer), asio::detached);
  for (;;) {
    beast::flat_buffer frame;
    co_await consumer->async_read(frame, asio::use_awaitable);
    const json::object envelope = json::parse(beast::buffers_to_string(frame.data())).as_object();
    const json::object request = json::parse(base64_decode(envelope.at("payload").as_string())).as_object();
    json::object ack;
    ack["messageId"] = envelope.at("messageId");
    const std::string ack_text = json::serialize(ack);
    // Each write is made a text frame.
    consumer->text(true);
    // The acknowledgement goes out before the request is forwarded.
    co_await consumer->async_write(asio::buffer(ack_text), asio::use_awaitable);
    const std::string request_id(request.at("request_id").as_string());
    const auto answer = co_await forward(request);
    const std::string published = wrapped_answer(request_id, answer);
    producer->text(true);
    co_await producer->async_write(asio::buffer(published), asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONSUMER_URL PRODUCER_URL\n", argv[0]);
    return 2;
  }
  // verify_peer with the default paths makes the TLS handshake fail on a broker certificate
  // outside the trust store.
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  asio::io_context runtime(1);
  // serve loops forever, so the handler only acts on an exception: it prints the message and ends
  // the process with status 1.
  asio::co_spawn(runtime, serve(tls, argv[1], argv[2]), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tunnel-forwarder: %s\n", error.what());
    }
    std::exit(1);
  });
  runtime.run();
}
