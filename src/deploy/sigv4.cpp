/*
 * Builds the AWS Signature Version 4 values for one request. canonical_request puts the method,
 * path, query, headers and the body's SHA-256 into one normalized text. string_to_sign wraps that
 * text's hash with the date and the credential scope. signature derives a signing key by chaining
 * HMAC-SHA256 over the day, region, service and a fixed suffix, then signs the text with that key.
 * authorization_header runs the three steps in that order and joins the signature with the access
 * key id and the signed header names.
 */
#include "deploy/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "text/sha256.hpp"

namespace agent::deploy {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Returns the 32-byte HMAC-SHA256 by value, so each step of the key chain in signature can feed
// the previous digest back in as the next key through as_text.
Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &length);
  return out;
}

// Views the raw digest bytes as text without copying. The view is valid only while the digest
// lives, which holds for the local digests in signature.
std::string_view as_text(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string uri_encode(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // Every other byte becomes %XX with upper-case hex, including '/', space and bytes above
      // 0x7F: a space gives "%20" and '/' gives "%2F".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded. Any other '%' is copied as it stands, so
    // text that was never encoded passes through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every segment encoded once from its decoded form; an empty path is "/".
std::string canonical_uri(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  std::size_t start = 0;
  // Trace for "/a%20b/": the empty first segment, then '/', then "a%20b" decoded to "a b" and
  // re-encoded as "a%20b", then the empty segment after the last slash. The result is "/a%20b/".
  // Splitting happens before decoding, so an encoded "%2F" stays inside its segment.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += uri_encode(percent_decode(segment));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Parameters encoded from their decoded form and sorted by name, then value.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> parameters;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    // Empty pieces from "&&" or from a leading or trailing '&' are skipped. A name without '='
    // gets an empty value.
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      const std::string_view name = pair.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
      parameters.emplace_back(uri_encode(percent_decode(name)), uri_encode(percent_decode(value)));
    }
    start = end + 1;
  }
  // Pairs sort on the encoded name, then the encoded value: "b=2&a=1&a" becomes "a=&a=1&b=2".
  std::sort(parameters.begin(), parameters.end());
  std::string out;
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Leading and trailing white space dropped, inner runs of spaces made one.
std::string trimmed_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    // Only spaces and tabs count as white space. A pending space is written only when another
    // character follows it, so "  a   b  " becomes "a b".
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lower-case names to their values, repeated names joined with ",".
std::map<std::string, std::string> canonical_headers(const SignableRequest& request) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    // std::map keeps the lower-case names sorted, as both the header block and the signed-header
    // list need. A repeated name keeps the order its values had in request.headers.
    std::string& joined = headers[lower(name)];
    if (!joined.empty()) joined += ',';
    joined += trimmed_value(value);
  }
  return headers;
}

std::string signed_headers(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string credential_scope(const SigningScope& scope) {
  // The first eight characters of amz_date are its day part. The same prefix keys the first HMAC
  // in signature.
  return fmt::format("{}/{}/{}/aws4_request", scope.amz_date.substr(0, 8), scope.region, scope.service);
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(at));
}

std::string canonical_request(const SignableRequest& request) {
  const auto headers = canonical_headers(request);
  std::string out = fmt::format("{}\n{}\n{}\n", request.method, canonical_uri(request.path), canonical_query(request.query));
  for (const auto& [name, value] : headers) out += fmt::format("{}:{}\n", name, value);
  out += fmt::format("\n{}\n{}", signed_headers(headers), text::sha256_hex(request.body));
  return out;
}

std::string string_to_sign(std::string_view canonical, const SigningScope& scope) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", scope.amz_date, credential_scope(scope), text::sha256_hex(canonical));
}

std::string signature(const AwsCredentials& credentials, const SigningScope& scope, std::string_view to_sign) {
  // The secret is used only here, prefixed with "AWS4". Each later step keys with the previous
  // digest, so the signing key depends on the day, region and service.
  const Digest date_key = hmac("AWS4" + credentials.secret_access_key, scope.amz_date.substr(0, 8));
  const Digest region_key = hmac(as_text(date_key), scope.region);
  const Digest service_key = hmac(as_text(region_key), scope.service);
  const Digest signing_key = hmac(as_text(service_key), "aws4_request");
  const Digest signed_text = hmac(as_text(signing_key), to_sign);
  // Lower-case hex of the 32 bytes gives 64 characters.
  return text::lower_hex(as_text(signed_text));
}

std::string authorization_header(const SignableRequest& request, const AwsCredentials& credentials,
                                 const SigningScope& scope) {
  const std::string canonical = canonical_request(request);
  // SignedHeaders comes from the same canonical_headers that canonical_request uses, so the names
  // listed are the ones that were hashed.
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", credentials.access_key_id,
                     credential_scope(scope), signed_headers(canonical_headers(request)),
                     signature(credentials, scope, string_to_sign(canonical, scope)));
}

}  // namespace agent::deploy
