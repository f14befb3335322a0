/*
 * Covers how a pull request is built and how its answer is read. The tests build the registry auth
 * header from credentials and the exact request head, decode chunked bodies, and run
 * handle_pull_response over whole answers. That last step reads the status line, the
 * Transfer-Encoding header and the body's JSON progress lines, and its log output on stderr is
 * checked through the `handle` helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/raw_pull_response.hpp"
#include "core/logger.hpp"
#include "text/base64.hpp"

using namespace agent::engine;

namespace {

// Builds the header and decodes it back to JSON text for comparison. A failed build or decode
// records a test failure and gives an empty string.
std::string header_json(const RegistryCredentials& credentials) {
  auto header = registry_auth_header(credentials);
  EXPECT_TRUE(header);
  if (!header) return {};
  // URL-safe with padding: the standard decoder reads it once "-" and "_" are mapped back.
  std::string standard = *header;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  auto json = agent::text::base64_decode(standard);
  EXPECT_TRUE(json) << *header;
  return json ? *json : std::string();
}

// Writes one chunk with the size line exactly as given, so cases can put extensions, blanks or bad
// sizes into it.
std::string chunked(std::string_view size_line, std::string_view data) {
  return std::string(size_line) + "\r\n" + std::string(data) + "\r\n";
}

// Always pulls the same reference and captures stderr around the call; the caller gets the
// captured log only when it passes `log`.
agent::Result<agent::Ok> handle(std::string_view bytes, std::string* log = nullptr) {
  testing::internal::CaptureStderr();
  auto result = handle_pull_response("busybox:latest", bytes);
  const std::string captured = testing::internal::GetCapturedStderr();
  if (log) *log = captured;
  return result;
}

}  // namespace

// The initializers fill RegistryCredentials positionally. The expected JSON lists present fields
// in alphabetical key order: empty strings are present, nullopt fields are left out, and auth is
// dropped when both username and password are set.
TEST(RegistryAuthHeader, PresentFieldsInKeyOrderAndAuthOnlyWithoutUserAndPassword) {
  struct Case {
    RegistryCredentials credentials;
    std::string json;
  };
  const Case cases[] = {
      {{"u", "p", "YXV0aA==", std::nullopt, "reg.example", std::nullopt, std::nullopt},
       R"({"password":"p","serveraddress":"reg.example","username":"u"})"},
      {{std::nullopt, std::nullopt, "YXV0aA==", std::nullopt, "reg.example", std::nullopt, std::nullopt},
       R"({"auth":"YXV0aA==","serveraddress":"reg.example"})"},
      {{"u", std::nullopt, "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, R"({"auth":"a","username":"u"})"},
      {{"", "", std::nullopt, "", "", "", ""},
       R"({"email":"","identitytoken":"","password":"","registrytoken":"","serveraddress":"","username":""})"},
      {{}, "{}"},
      {{"a\"b\\c\n", "p\x01\xc3\xa9/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "{\"password\":\"p\\u0001\xc3\xa9/\",\"username\":\"a\\\"b\\\\c\\n\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(header_json(c.credentials), c.json);
}

TEST(RegistryAuthHeader, UrlSafeAlphabetWithPadding) {
  RegistryCredentials credentials;
  credentials.username = "u";
  // The `\?` keeps the two question marks from forming a trigraph.
  credentials.password = "?\?>";
  // The passwords are chosen so their encodings need the characters where the two alphabets
  // differ: the first expected text holds `_`, the second `-` and `==` padding.
  auto header = registry_auth_header(credentials);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, "eyJwYXNzd29yZCI6Ij8_PiIsInVzZXJuYW1lIjoidSJ9");
  credentials.password = "~~~~";
  header = registry_auth_header(credentials);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, "eyJwYXNzd29yZCI6In5-fn4iLCJ1c2VybmFtZSI6InUifQ==");
}

TEST(RegistryAuthHeader, InvalidUtf8IsAJsonErrorWithoutTheValue) {
  RegistryCredentials credentials;
  credentials.username = "u";
  credentials.password = "secret\xff";
  // The byte 0xff makes the password invalid UTF-8; the error must not echo the value.
  auto header = registry_auth_header(credentials);
  ASSERT_FALSE(header);
  EXPECT_TRUE(header.error().message.starts_with("JSON error: "));
  EXPECT_EQ(header.error().message.find("secret"), std::string::npos);
}

TEST(RawPullRequest, ExactHead) {
  // The reference is percent-encoded in the query, with ":" as %3A, and the auth text is passed
  // through into its header unchanged.
  EXPECT_EQ(raw_pull_request("busybox:latest", "eyJ9"),
            "POST /v1.53/images/create?fromImage=busybox%3Alatest HTTP/1.1\r\n"
            "Host: docker\r\n"
            "User-Agent: plovane-agent\r\n"
            "X-Registry-Auth: eyJ9\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(ChunkedBody, Decoding) {
  const std::string data26(26, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> decoded;  // none: the error below
    std::string error = {};
  };
  // data26 is 26 bytes, which is 0x1a in hex, so "1a" and "1A " both name its exact length.
  const Case cases[] = {
      {"two chunks", chunked("3", "abc") + chunked("2", "de") + "0\r\n\r\n", "abcde"},
      {"extension", chunked("1a;name=value", data26) + "0\r\n\r\n", data26},
      {"upper case, blank", chunked("1A ", data26) + "0\r\n\r\n", data26},
      {"plus sign", chunked("+3", "abc") + "0\r\n\r\n", "abc"},
      {"white space around", chunked(" \t3 ; x", "abc") + "0\r\n", "abc"},
      {"zero ends, rest ignored", chunked("3", "abc") + "0\r\ntrailer: x\r\n\r\n5\r\nhello\r\n", "abc"},
      {"zero with extension", "0;x\r\n", ""},
      {"missing CR LF after data tolerated", "3\r\nabc" + std::string("2\r\nde\r\n0\r\n"), "abcde"},
      {"CR LF inside data", chunked("4", "a\r\nb") + "0\r\n", "a\r\nb"},
      {"no final zero chunk", chunked("3", "abc"), std::nullopt, "Docker returned an invalid chunked response"},
      {"empty", "", std::nullopt, "Docker returned an invalid chunked response"},
      {"one byte left", "3\r\nabc\r\nx", std::nullopt, "Docker returned an invalid chunked response"},
      {"size line without CR LF", "3\nabc", std::nullopt, "Docker returned an invalid chunked response"},
      {"empty size", "\r\nabc", std::nullopt, "Docker returned an invalid chunk size"},
      {"lone plus", "+\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"minus", "-3\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"hex prefix", "0x3\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"inner blank", "1 0\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"64-bit overflow", "10000000000000000\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"largest size", "FFFFFFFFFFFFFFFF\r\nabc", std::nullopt, "Docker chunk exceeds response length"},
      {"size beyond end", "6\r\nabc\r\n", std::nullopt, "Docker chunk exceeds response length"},
  };
  // Each error comes back with "I/O error: " in front of the decoder's own message.
  for (const Case& c : cases) {
    auto result = decode_chunked_response(c.bytes);
    if (c.decoded) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(*result, *c.decoded) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, "I/O error: " + std::string(c.error)) << c.name;
    }
  }
}

TEST(PullResponse, StatusLineAndHead) {
  const std::string ok_body = "{\"status\":\"Done\"}\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> io_error;  // none: success
  };
  // The status may carry a plus sign or leading zeros, and may be separated by tabs or a UTF-8
  // no-break space. 204 counts as success. It must fit in 16 bits, so 65536 is rejected.
  const Case cases[] = {
      {"plain 200", "HTTP/1.1 200 OK\r\n\r\n" + ok_body, std::nullopt},
      {"plus sign", "HTTP/1.1 +200 OK\r\n\r\n", std::nullopt},
      {"leading zeros", "HTTP/1.1 0200\r\n\r\n", std::nullopt},
      {"tabs", "HTTP/1.1\t\t204\tNo Content\r\n\r\n", std::nullopt},
      {"no-break space", "HTTP/1.1\xc2\xa0" "200\r\n\r\n", std::nullopt},
      {"LF-only line ends inside the head", "HTTP/1.1 200 OK\nX: y\r\n\r\n", std::nullopt},
      {"too short", "\r\n\r", "Docker returned an invalid HTTP response"},
      {"no blank line", "HTTP/1.1 200 OK\r\n", "Docker returned an invalid HTTP response"},
      {"only the version", "HTTP/1.1\r\n\r\n", "Docker returned an invalid HTTP status"},
      {"empty head", "\r\n\r\n", "Docker returned an invalid HTTP status"},
      {"word", "HTTP/1.1 OK\r\n\r\n", "Docker returned an invalid HTTP status"},
      {"above 16 bits", "HTTP/1.1 65536\r\n\r\n", "Docker returned an invalid HTTP status"},
      {"negative", "HTTP/1.1 -200\r\n\r\n", "Docker returned an invalid HTTP status"},
      {"lone plus", "HTTP/1.1 + 200\r\n\r\n", "Docker returned an invalid HTTP status"},
      {"bad chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "Docker returned an invalid chunked response"},
  };
  // The helper pulls a fixed reference, so cases differ only in the answer bytes.
  for (const Case& c : cases) {
    auto result = handle(c.bytes);
    if (!c.io_error) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "I/O error: " + std::string(*c.io_error)) << c.name;
  }
}

TEST(PullResponse, TransferEncodingHeaderInAnyCase) {
  const std::string error_record = "{\"errorDetail\":{\"message\":\"denied\"}}\n";
  // The size line is the record's length in lower-case hex.
  const std::string body = chunked(fmt::format("{:x}", error_record.size()), error_record) + "0\r\n\r\n";
  struct Case {
    std::string header;
    bool decoded;
  };
  // The header name matches in any case and with spaces around it, and "chunked" anywhere in the
  // list counts. When the header is repeated, the last one decides, so identity followed by
  // chunked decodes and the reverse does not.
  const Case cases[] = {
      {"Transfer-Encoding: Chunked", true},
      {"  TRANSFER-ENCODING  :  gzip, CHUNKED  ", true},
      {"transfer-encoding: identity\r\nTransfer-Encoding: chunked", true},
      {"Transfer-Encoding: chunked\r\ntransfer-encoding: identity", false},
      {"X-Transfer-Encoding: chunked", false},
      {"Transfer-Encoding chunked", false},
  };
  for (const Case& c : cases) {
    auto result = handle("HTTP/1.1 200 OK\r\n" + c.header + "\r\n\r\n" + body);
    // Decoded, the body's only line is the error record; raw, its lines are the size line,
    // the record and the final zero, and the record still fails the pull: tell them apart
    // by a 500 answer's message instead.
    auto failed = handle("HTTP/1.1 500 Oops\r\n" + c.header + "\r\n\r\n" + body);
    ASSERT_FALSE(failed) << c.header;
    // The 500 answer's detail is the decoded record when the body was taken as chunked, and the
    // raw bytes otherwise.
    EXPECT_EQ(failed.error().detail, c.decoded ? error_record : body) << c.header;
    ASSERT_FALSE(result) << c.header;
    EXPECT_TRUE(result.error().message.starts_with("Pull stream error: ")) << c.header;
  }
}

TEST(PullResponse, ServerErrorCarriesTheWholeBodyAndIsLogged) {
  std::string log;
  const std::string body = "{\"message\":\"boom\"}\n{\"errorDetail\":{\"message\":\"ignored\"}}";
  // Content-Length says 3, yet the detail is the whole body after the head, including an error
  // line that is not parsed for a failing status.
  auto result = handle("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\n" + body, &log);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 500);
  EXPECT_EQ(result.error().detail, body);
  EXPECT_NE(log.find("ERROR: Failed to pull image: busybox:latest. Server responded with status code 500: " + body + "\n"),
            std::string::npos)
      << log;
  // 1xx and 3xx are not success either.
  for (std::string_view status : {"199", "300", "304"}) {
    auto other = handle(fmt::format("HTTP/1.1 {}\r\n\r\n", status));
    ASSERT_FALSE(other) << status;
    EXPECT_NE(other.error().status, 0u) << status;
  }
}

TEST(PullResponse, FirstErrorLineStopsReading) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> error;  // none: success
  };
  // errorDetail.message wins over error, and the first failing line ends reading. Lines that are
  // blank, not JSON, or not objects with a string error are skipped, and a final line needs no
  // newline.
  const Case cases[] = {
      {"error detail on the third line",
       "{\"status\":\"a\"}\r\n{\"status\":\"b\"}\r\n{\"errorDetail\":{\"message\":\"third\"},\"error\":\"x\"}\r\n"
       "{\"errorDetail\":{\"message\":\"fourth\"}}\r\n",
       "third"},
      {"plain error member", "{\"error\":\"plain\"}\n", "plain"},
      {"error detail without message falls back", "{\"errorDetail\":{},\"error\":\"fallback\"}\n", "fallback"},
      {"non-JSON and blank lines are skipped", "garbage\n   \n\t\n{\"a\":1,\"a\":2}\n{\"error\":\"after\"}", "after"},
      {"two records on one line are not JSON", "{\"status\":\"a\"}{\"error\":\"hidden\"}\n", std::nullopt},
      {"non-string error", "{\"error\":{\"message\":\"x\"}}\n[\"error\"]\n", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string log;
    // Every case has a 200 head, so only the body's lines decide the outcome.
    auto result = handle("HTTP/1.1 200 OK\r\n\r\n" + c.body, &log);
    if (!c.error) {
      EXPECT_TRUE(result) << c.name;
      EXPECT_NE(log.find("INFO: Successfully pulled image: busybox:latest\n"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "Pull stream error: " + std::string(*c.error)) << c.name;
    EXPECT_NE(log.find("ERROR: Failed to pull image: busybox:latest. " + *c.error + "\n"), std::string::npos) << log;
  }
}

TEST(PullResponse, InvalidUtf8IsReplacedInTheErrorText) {
  // The 0xff byte is invalid UTF-8 and becomes the replacement character U+FFFD, whose bytes are
  // EF BF BD.
  auto result = handle("HTTP/1.1 500\r\n\r\nbad \xff");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail, "bad \xEF\xBF\xBD");
}
