/*
 * Dispatches a request by its exact path. The index, app tiles, connection state and header logo
 * have handlers, and every other path is looked up among the embedded files. reads_body must agree
 * with the logo route, since only the requests it selects are given a readable body.
 */
#include "portal/router.hpp"

#include "core/logger.hpp"
#include "portal/app_tiles.hpp"
#include "portal/header_logo.hpp"
#include "portal/static_files.hpp"
#include "text/utf8.hpp"

namespace agent::portal {
namespace asio = boost::asio;

namespace {

Reply serve_index(const Portal& portal) {
  const auto index = find_embedded_file(portal.files, "/index.html");
  if (!index) {
    log::error("Error reading index.html");
    return Reply{500, {}, "Internal Server Error"};
  }
  // Sent with no Content-Type header. The embedded bytes go through a lossy UTF-8 conversion.
  return Reply{200, {}, text::utf8_lossy(*index)};
}

asio::awaitable<Reply> serve_state(const Portal& portal) {
  const bool autonomous = co_await portal.connection_mode->is_autonomous();
  co_return Reply{200, {}, autonomous ? R"({"state":"offline"})" : R"({"state":"online"})"};
}

Reply serve_embedded_file(const Portal& portal, std::string_view path) {
  const std::string_view name = path.starts_with('/') ? path.substr(1) : path;
  const auto content = find_embedded_file(portal.files, "/" + std::string(name));
  if (!content) {
    log::error("File not found: {}", path);
    return Reply{404, {}, "Not Found"};
  }
  return Reply{200, {{"Content-Type", std::string(content_type_for(path))}}, std::string(*content)};
}

asio::awaitable<Reply> route_header_logo(const Portal& portal, const RequestHead& head, RequestBody& body) {
  namespace http = boost::beast::http;
  switch (head.method()) {
    case http::verb::get:
    case http::verb::head: co_return co_await serve_header_logo(head);
    case http::verb::post:
    case http::verb::put: co_return co_await accept_header_logo(head, body, *portal.uploads);
    case http::verb::delete_: co_return co_await delete_header_logo(head);
    default: co_return plain(405, "Method not allowed");
  }
}

}  // namespace

std::string_view request_path(std::string_view target) {
  if (const auto scheme_end = target.find("://"); !target.starts_with('/') && scheme_end != std::string_view::npos) {
    const std::string_view rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos || rest[path_start] == '?') return "/";
    target = rest.substr(path_start);
  }
  return target.substr(0, target.find('?'));
}

bool reads_body(const RequestHead& head) {
  namespace http = boost::beast::http;
  // True only for POST and PUT on the logo path, the two methods that route_header_logo hands the
  // body to.
  return request_path(head.target()) == HEADER_LOGO_PATH &&
         (head.method() == http::verb::post || head.method() == http::verb::put);
}

asio::awaitable<Reply> handle_request(const Portal& portal, const RequestHead& head, RequestBody& body) {
  const std::string_view path = request_path(head.target());
  // Paths are compared exactly, so "/index.html" falls through to the embedded-file lookup and
  // "/state/" is not the state route.
  if (path == "/") co_return serve_index(portal);
  if (path == "/apps") co_return co_await serve_apps(head);
  if (path == "/state") co_return co_await serve_state(portal);
  if (path == HEADER_LOGO_PATH) co_return co_await route_header_logo(portal, head, body);
  co_return serve_embedded_file(portal, path);
}

}  // namespace agent::portal
