#include "net/http_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/http_exchange.hpp"
#include "net/resolve.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"

namespace agent::net {
namespace {

using namespace net;
using tcp = asio::ip::tcp;

constexpr int MAX_REDIRECTS = 10;

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> header_value(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace


namespace {

asio::awaitable<Result<HttpResponse>> exchange_once(const ParsedUrl& url, const HttpRequest& request, Deadline deadline,
                                                    const HttpOptions& options, const std::string& describe) {
  auto endpoints = co_await net::resolve(url.host, url.port, deadline, describe);
  if (!endpoints) co_return Error{endpoints.error()};
  const auto message = make_request(request.method, url.target, url.host_header(), request.headers, request.body,
                               request.method_name);
  const auto executor = co_await asio::this_coro::executor;

  if (!url.tls()) {
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    if (auto [ec, ep] = co_await stream.async_connect(*endpoints, awaitable_tuple); ec) {
      co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
    }
    co_return co_await write_and_read(stream, message, deadline, options, describe);
  }

  beast::ssl_stream<beast::tcp_stream> stream(executor, client_tls_context());
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return Error{fmt::format("error connecting to {}: cannot set server name", describe)};
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec, ep] = co_await beast::get_lowest_layer(stream).async_connect(*endpoints, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
  }
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, awaitable_tuple); ec) {
    co_return Error{fmt::format("error connecting to {}: {}", describe, ec.message())};
  }
  co_return co_await write_and_read(stream, message, deadline, options, describe);
}

}  // namespace

asio::awaitable<Result<HttpResponse>> http_request(HttpRequest request, HttpOptions options) {
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  for (int hop = 0;; ++hop) {
    const std::string describe = without_query(request.url);
    auto url = parse_url(request.url);
    if (!url) co_return Error{url.error()};
    if (url->scheme != "http" && url->scheme != "https") co_return Error{fmt::format("not an http URL: {}", describe)};

    auto response = co_await exchange_once(*url, request, deadline, options, describe);
    if (!response || !is_redirect(response->status) || options.redirects == RedirectPolicy::None) co_return response;

    const auto location = header_value(*response, "Location");
    if (!location) co_return response;
    if (hop == MAX_REDIRECTS) co_return Error{fmt::format("too many redirects from {}", describe)};
    auto next = resolve_reference(request.url, *location);
    if (!next) co_return Error{fmt::format("{} from {}", next.error(), describe)};
    auto next_url = parse_url(*next);
    if (!next_url || (next_url->scheme != "http" && next_url->scheme != "https")) {
      co_return Error{fmt::format("redirect from {} to an unsupported URL refused", describe)};
    }
    if (options.redirects == RedirectPolicy::SameOrigin && !same_origin(*url, *next_url)) {
      co_return Error{fmt::format("redirect from {} to another origin ({}) refused", describe, without_query(*next))};
    }
    // As browsers do: 303, and 301/302 after a POST, continue as GET without the body.
    if (response->status == 303 ||
        ((response->status == 301 || response->status == 302) && request.method == http::verb::post)) {
      request.method = http::verb::get;
      request.body.reset();
      std::erase_if(request.headers, [](const auto& h) {
        return beast::iequals(h.first, "Content-Type") || beast::iequals(h.first, "Content-Length");
      });
    }
    request.url = std::move(*next);
  }
}

}  // namespace agent::net
