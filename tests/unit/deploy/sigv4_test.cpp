/*
 * Checks the AWS Signature Version 4 helpers step by step. canonical_request builds the canonical
 * text of a SignableRequest, string_to_sign wraps a hash of that text with the scope,
 * authorization_header produces the final header from credentials and scope, and amz_date formats
 * a time point. The key, scope and timestamp are fixed, so any change in canonicalisation, hashing
 * or key derivation shows up as a different hex signature.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "deploy/sigv4.hpp"
#include "text/sha256.hpp"

using namespace agent::deploy;

namespace {

// The published Signature Version 4 test suite's key, scope and time.
const AwsCredentials EXAMPLE_KEY{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
// Timestamp, region and service; the credential scope uses the first eight characters of the
// timestamp as its date.
const SigningScope EXAMPLE_SCOPE{"20150830T123600Z", "us-east-1", "service"};

// Every request has the path "/" and exactly the Host and X-Amz-Date headers, so the signed header
// list is "host;x-amz-date" unless a test adds more.
SignableRequest vanilla(std::string method, std::string query = "", std::string body = "") {
  return SignableRequest{std::move(method), "/", std::move(query),
                         {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, std::move(body)};
}

// Builds the expected Authorization value; between cases only the signed header list and the hex
// signature change.
std::string signed_with(std::string_view signed_headers, std::string_view signature) {
  return "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=" +
         std::string(signed_headers) + ", Signature=" + std::string(signature);
}

}  // namespace

TEST(SigV4, GetVanillaStepByStep) {
  const std::string canonical = canonical_request(vanilla("GET"));
  // The canonical form is the method, the path, the query (empty here), the lower-cased name:value
  // header lines, a blank line closing the headers, the signed header names and, last, the hex
  // SHA-256 of the body.
  EXPECT_EQ(canonical,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The string to sign is the algorithm, the timestamp, the scope ending in aws4_request, and the
  // hex hash of the canonical request.
  EXPECT_EQ(string_to_sign(canonical, EXAMPLE_SCOPE),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(authorization_header(vanilla("GET"), EXAMPLE_KEY, EXAMPLE_SCOPE),
            signed_with("host;x-amz-date", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"));
}

TEST(SigV4, TheGetVanillaFamily) {
  struct Case {
    std::string name;
    SignableRequest request;
    std::string signature;
  };
  // An empty query signs like the plain GET. SigV4 sorts parameters by name and percent-encodes
  // raw UTF-8 bytes, so query order and non-ASCII names must be handled before hashing.
  // post-vanilla differs from the plain GET only in its method.
  const Case cases[] = {
      {"get-vanilla-query", vanilla("GET", ""), "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-empty-query-key", vanilla("GET", "Param1=value1"),
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-order-key-case", vanilla("GET", "Param2=value2&Param1=value1"),
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       vanilla("GET",
               "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
               "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query", vanilla("GET", "\xe1\x88\xb4=bar"),
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"post-vanilla", vanilla("POST"), "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorization_header(c.request, EXAMPLE_KEY, EXAMPLE_SCOPE), signed_with("host;x-amz-date", c.signature))
        << c.name;
  }
}

TEST(SigV4, HeadersAreLowerCasedTrimmedSortedAndAllSigned) {
  SignableRequest request = vanilla("POST", "", "{}");
  request.headers.emplace_back("X-Amz-Target", "  Service.Op  ");
  request.headers.emplace_back("Content-Type", "application/x-amz-json-1.1");
  // Runs of spaces and tabs inside a value collapse to one space, and the padding around the
  // target value is trimmed.
  request.headers.emplace_back("My-Header", "a   b\t c");
  const std::string canonical = canonical_request(request);
  // Headers come out sorted by lower-cased name whatever order they were added in, all five appear
  // in the signed list, and the body hash is that of "{}".
  EXPECT_NE(canonical.find("content-type:application/x-amz-json-1.1\nhost:example.amazonaws.com\n"
                           "my-header:a b c\nx-amz-date:20150830T123600Z\nx-amz-target:Service.Op\n\n"
                           "content-type;host;my-header;x-amz-date;x-amz-target\n" +
                           agent::text::sha256_hex("{}")),
            std::string::npos)
      << canonical;
  // Any change of a signed part changes the signature.
  SignableRequest other = request;
  // A one-space change to the body changes its hash, and with it the canonical request and the
  // signature.
  other.body = "{ }";
  EXPECT_NE(authorization_header(request, EXAMPLE_KEY, EXAMPLE_SCOPE),
            authorization_header(other, EXAMPLE_KEY, EXAMPLE_SCOPE));
}

TEST(SigV4, AmzDateIsUtcWholeSeconds) {
  using namespace std::chrono;
  // 999 ms past the second still formats as 12:36:00, so amz_date cuts to whole seconds and does
  // not round.
  const auto at = sys_days{2015y / August / 30} + 12h + 36min + 0s + milliseconds(999);
  EXPECT_EQ(amz_date(at), "20150830T123600Z");
}
