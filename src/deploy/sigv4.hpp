#pragma once
// AWS Signature Version 4 for one HTTP request: the canonical request, the text to sign and
// the Authorization header, with HMAC-SHA256 from OpenSSL. Pure functions of their inputs.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::deploy {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
};

struct SignableRequest {
  std::string method;
  std::string path;   // as sent, percent-encoded
  std::string query;  // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // every header that is signed, Host included
  std::string body;
};

struct SigningScope {
  std::string amz_date;  // "20150830T123600Z", also sent as X-Amz-Date
  std::string region;
  std::string service;
};

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point at);

std::string canonical_request(const SignableRequest& request);
std::string string_to_sign(std::string_view canonical, const SigningScope& scope);
std::string signature(const AwsCredentials& credentials, const SigningScope& scope, std::string_view to_sign);
// "AWS4-HMAC-SHA256 Credential=.../aws4_request, SignedHeaders=..., Signature=...".
std::string authorization_header(const SignableRequest& request, const AwsCredentials& credentials,
                                 const SigningScope& scope);

}  // namespace agent::deploy
