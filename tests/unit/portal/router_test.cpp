/*
 * Tests handle_request, which routes on the request path for a Portal built from a shared
 * ConnectionMode and a table of embedded files. It serves the index, /state, embedded files and
 * the header-logo upload, which takes a place in a capped upload pool before reading any body.
 * Helper tests cover request_path, exact file lookup, content types by extension, and
 * assemble_response, which turns a Reply into a Beast response and refuses header values that may
 * not be sent.
 */
#include "portal/router.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "portal/static_files.hpp"
#include "support/run_coroutine.hpp"

namespace agent::portal {
namespace {
namespace http = boost::beast::http;

// The index holds UTF-8 é followed by a lone 0xff byte that is not valid UTF-8. empty.txt has
// empty content and is still a found file.
const std::array<EmbeddedFile, 4> TREE{{
    {"/assets/index-abc.js", "js"},
    {"/empty.txt", ""},
    {"/index.html", "<p>caf\xc3\xa9 \xff</p>"},
    {"/logo.svg", "<svg/>"},
}};

// Each call builds a fresh Portal and a body that yields an empty piece at once, then runs the
// handler to completion.
Reply route(http::verb method, std::string_view target, std::span<const EmbeddedFile> files = TREE,
            Mode mode = Mode::autonomous) {
  Portal portal{std::make_shared<ConnectionMode>(mode), files};
  RequestHead head;
  head.method(method);
  head.target(target);
  struct : RequestBody {
    boost::asio::awaitable<BodyPiece> next_chunk() override { co_return BodyPiece{}; }
  } body;
  return test_support::run_coroutine(handle_request(portal, head, body));
}

TEST(RequestPath, DropsTheQueryAndTakesThePathOfAnAbsoluteUri) {
  EXPECT_EQ(request_path("/apps?x=1"), "/apps");
  EXPECT_EQ(request_path("/"), "/");
  // An absolute URI without a path maps to /, and so does one with only a query after the
  // authority.
  EXPECT_EQ(request_path("http://device"), "/");
  EXPECT_EQ(request_path("http://device?x"), "/");
  EXPECT_EQ(request_path("http://device:8523/state?x"), "/state");
  // The query is cut at the first ?, so a later :// is not taken for a scheme.
  EXPECT_EQ(request_path("/a?b/c://d"), "/a");
  EXPECT_EQ(request_path("*"), "*");
}

TEST(EmbeddedFiles, LookupIsExact) {
  EXPECT_EQ(find_embedded_file(TREE, "/logo.svg"), "<svg/>");
  EXPECT_EQ(find_embedded_file(TREE, "/empty.txt"), "");
  // Whole paths are compared as given: no case folding, no collapsing of // or /./, and a
  // directory prefix matches nothing.
  for (const char* path : {"/assets", "/assets/", "/LOGO.svg", "logo.svg", "//logo.svg", "/./logo.svg", "/zzz", ""}) {
    EXPECT_FALSE(find_embedded_file(TREE, path)) << path;
  }
}

TEST(EmbeddedFiles, ContentTypeByTheLastExtensionOfTheRequestPath) {
  EXPECT_EQ(content_type_for("/a.js"), "application/javascript");
  EXPECT_EQ(content_type_for("/a.min.css"), "text/css");
  EXPECT_EQ(content_type_for("/a.jpeg"), "image/jpeg");
  // Extensions are matched case-sensitively, and only the part after the last dot of the final
  // segment counts. A dot in a directory name gives the default type.
  EXPECT_EQ(content_type_for("/a.JS"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/a.webp"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/README"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/a.b/c"), "application/octet-stream");
}

TEST(Router, ServesTheIndexAsTextWithoutContentType) {
  // A POST to / with a query still serves the index. The invalid 0xff byte comes back as U+FFFD
  // (ef bf bd), while the valid é bytes are kept.
  const Reply reply = route(http::verb::post, "/?q");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(reply.body, "<p>caf\xc3\xa9 \xef\xbf\xbd</p>");
}

TEST(Router, AnswersInternalServerErrorWithoutAnIndex) {
  testing::internal::CaptureStderr();
  // first(2) keeps only the script and empty.txt, so no index.html exists.
  const Reply reply = route(http::verb::get, "/", std::span(TREE).first(2));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Error reading index.html"), std::string::npos);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(reply.body, "Internal Server Error");
}

TEST(Router, StateFollowsTheMode) {
  // /state answers on DELETE too. Autonomous mode reports offline and online mode reports online.
  EXPECT_EQ(route(http::verb::delete_, "/state").body, R"({"state":"offline"})");
  EXPECT_EQ(route(http::verb::get, "/state", TREE, Mode::online).body, R"({"state":"online"})");
}

TEST(Router, EmbeddedFilesAndTheirMisses) {
  const Reply script = route(http::verb::get, "/assets/index-abc.js?v=2");
  EXPECT_EQ(script.status, 200u);
  ASSERT_EQ(script.headers.size(), 1u);
  EXPECT_EQ(script.headers[0].second, "application/javascript");
  EXPECT_EQ(script.body, "js");
  testing::internal::CaptureStderr();
  // Dot segments are not resolved, so this path matches no entry even though /index.html exists.
  const Reply missing = route(http::verb::get, "/assets/../index.html");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: File not found: /assets/../index.html"),
            std::string::npos);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.headers.empty());
  EXPECT_EQ(missing.body, "Not Found");
}

TEST(Router, UploadsBeyondTheCapAreRefusedAtOnceWithoutReadingTheBody) {
  Portal portal{std::make_shared<ConnectionMode>(Mode::autonomous), TREE};
  std::vector<InProgressLimit::Hold> in_progress;
  while (auto hold = portal.uploads->try_take()) in_progress.push_back(std::move(*hold));
  EXPECT_EQ(in_progress.size(), UPLOADS_IN_PROGRESS_LIMIT);
  RequestHead head;
  head.method(http::verb::put);
  head.target("/device-assets/header-logo");
  struct : RequestBody {
    int reads = 0;
    boost::asio::awaitable<BodyPiece> next_chunk() override {
      ++reads;
      co_return BodyPiece{};
    }
  } body;
  const Reply refused = test_support::run_coroutine(handle_request(portal, head, body));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "Too many uploads in progress; try again shortly");
  EXPECT_EQ(body.reads, 0);
  in_progress.pop_back();
  testing::internal::CaptureStderr();
  // With one place free, the handler reads the body once, finds it empty and answers 400. It then
  // returns its place, so only the kept holds stay counted.
  EXPECT_EQ(test_support::run_coroutine(handle_request(portal, head, body)).status, 400u);  // read, and empty
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(body.reads, 1);
  EXPECT_EQ(portal.uploads->taken(), UPLOADS_IN_PROGRESS_LIMIT - 1);
}

TEST(AssembleResponse, HeadersInOrderAndTheLengthAlsoForHead) {
  // Headers are given as an ordered list of name and value pairs.
  const Reply reply{200, {{"Content-Type", "image/png"}, {"ETag", "\"x\""}}, "12345"};
  const auto get = assemble_response(reply, false);
  const auto head = assemble_response(reply, true);
  EXPECT_EQ(get.body(), "12345");
  // For a HEAD reply the body is dropped, but Content-Length still reports its five bytes.
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[http::field::content_length], "5");
  std::vector<std::string> names;
  for (const auto& field : head) names.emplace_back(field.name_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "ETag", "Content-Length"}));
  // A 304 reply gets no Content-Length field.
  EXPECT_EQ(assemble_response(Reply{304, {{"ETag", "\"x\""}}, ""}, false).count(http::field::content_length), 0u);
}

TEST(AssembleResponse, AValueThatMayNotBeSentFailsTheWholeReply) {
  // A CR LF pair, a DEL byte and non-ASCII bytes in a header value each turn the whole reply into
  // a 500.
  for (const char* value : {"image/png\r\nX-Evil: 1", "a\x7f", "caf\xc3\xa9"}) {
    const auto response = assemble_response(Reply{200, {{"Content-Type", value}}, "body"}, false);
    EXPECT_EQ(response.result_int(), 500u);
    EXPECT_EQ(response.body(), "Failed to build response");
    // The failed reply keeps only its Content-Length field, and the given headers are dropped.
    EXPECT_EQ(std::distance(response.begin(), response.end()), 1) << "only the length";
  }
}

}  // namespace
}  // namespace agent::portal
