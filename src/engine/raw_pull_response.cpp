/*
 * Builds the X-Registry-Auth value and the request text for the hand-written pull, then parses the
 * engine's complete HTTP/1.1 answer. handle_pull_response splits head from body at the first blank
 * line and reads the status from the second word of the status line. It keeps lower-cased header
 * names and de-chunks the body when Transfer-Encoding mentions chunked. A non-2xx status becomes
 * engine_refusal; otherwise the body's JSON lines are scanned for a progress record reporting an
 * error. The trimming and splitting helpers assume valid UTF-8, which utf8_lossy provides first.
 */
#include "engine/raw_pull_response.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "engine/docker_records.hpp"
#include "engine/engine_paths.hpp"
#include "json/strict.hpp"
#include "core/logger.hpp"
#include "text/url.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace agent::engine {
namespace bj = boost::json;
namespace {

// Fixed error texts; none of them quotes bytes of the answer.
constexpr std::string_view INVALID_RESPONSE = "Docker returned an invalid HTTP response";
constexpr std::string_view INVALID_STATUS = "Docker returned an invalid HTTP status";
constexpr std::string_view INVALID_CHUNKED = "Docker returned an invalid chunked response";
constexpr std::string_view INVALID_CHUNK_SIZE = "Docker returned an invalid chunk size";
constexpr std::string_view CHUNK_TOO_LONG = "Docker chunk exceeds response length";

Error invalid_data(std::string_view text) { return engine_io_error(std::string(text)); }

// Exactly the Unicode White_Space set: tab through carriage return, space, next line, no-break
// space, ogham space, the U+2000 to U+200A spaces, the line and paragraph separators, and the
// narrow, medium-mathematical and ideographic spaces.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the code point at `pos` of valid UTF-8 and returns it with its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte fixes the length, and its payload bits start the value. For "é" (0xc3 0xa9), the
  // length is 2 and the value is 0x03, then (0x03 << 6) | 0x29 = 0xe9.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
  // The bound on `pos + i` stops a sequence cut off at the end of the text from reading past it.
  // The full length is still returned.
  for (std::size_t i = 1; i < length && pos + i < text.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  }
  return {c, length};
}

// The length of the white-space code point that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  do {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. For U+3000 (e3 80 80) ending
    // at `end`, `start` moves back 3 and the result is 3. Callers pass `end > 0`.
    --start;
  } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80);
  const auto [c, length] = code_point_at(text, start);
  return is_white_space(c) ? end - start : 0;
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = code_point_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  // Stopping at `begin` means a text made only of white space yields an empty view instead of
  // crossing the front trim.
  while (end > begin) {
    const std::size_t length = white_space_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

// The words of valid UTF-8 separated by Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // npos means the scan is between words, so runs of white space never produce empty words. For
  // example, "HTTP/1.1  200 OK" gives three words.
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const auto [c, length] = code_point_at(text, pos);
    if (is_white_space(c)) {
      if (word_start != std::string_view::npos) out.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += length;
  }
  // A word that reaches the end of the text has no white space to close it, so it is added here.
  if (word_start != std::string_view::npos) out.push_back(text.substr(word_start));
  return out;
}

// Lines split at LF, each without a trailing CR; no empty line after a final LF.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    // "a\r\nb\n" gives "a" and "b"; "a\n\nb" gives "a", "" and "b"; an empty text gives no lines.
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, so bytes of multi-byte UTF-8 pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal 0 to 65535, optionally after "+".
std::optional<std::uint16_t> parse_status(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `value` far below the uint32 limit. "+200" and "0200" give
    // 200, while "70000" fails at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A hexadecimal unsigned 64-bit number, optionally after "+".
std::optional<std::uint64_t> parse_chunk_size(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : token) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // A value above UINT64_MAX >> 4 would lose its top bits on the shift. Leading zeros never trip
    // this, so any number of them is accepted.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

void insert_string(AuthFields& fields, std::string_view key, const std::optional<std::string>& value) {
  // An absent optional leaves the key out; a present empty string is still inserted.
  if (value) fields.insert_or_assign(std::string(key), bj::value(bj::string_view(*value)));
}

Result<std::string> registry_auth_header(const RegistryCredentials& credentials) {
  // AuthFields is an ordered map, so the loop below adds keys to the JSON object in ascending
  // order, and that order is the serialized order.
  AuthFields fields;
  insert_string(fields, "username", credentials.username);
  insert_string(fields, "password", credentials.password);
  insert_string(fields, "email", credentials.email);
  insert_string(fields, "serveraddress", credentials.serveraddress);
  insert_string(fields, "identitytoken", credentials.identitytoken);
  insert_string(fields, "registrytoken", credentials.registrytoken);
  // For example, credentials with only `auth` set send it, but with both username and password set
  // `auth` is left out.
  if (!credentials.username || !credentials.password) insert_string(fields, "auth", credentials.auth);

  bj::object record;
  for (const auto& [key, value] : fields) {
    // The value stays out of the text: it may be a secret.
    const bj::string& text = value.get_string();
    if (text::utf8_error(std::string_view(text.data(), text.size()))) {
      return engine_json_error(fmt::format("registry credential `{}` is not valid UTF-8", key));
    }
    record.emplace(key, value);
  }
  // The JSON is serialized compactly before it is base64-encoded for the header.
  return text::base64url_encode(bj::serialize(record));
}

std::string raw_pull_request(std::string_view reference, std::string_view auth_header) {
  // "Connection: close" makes the engine end the stream after its answer, which the reader relies
  // on to find the end. The reference goes form-encoded into the query.
  return fmt::format(
      "POST /v{}/images/create?fromImage={} HTTP/1.1\r\n"
      "Host: docker\r\n"
      "User-Agent: plovane-agent\r\n"
      "X-Registry-Auth: {}\r\n"
      "Content-Length: 0\r\n"
      "Connection: close\r\n"
      "\r\n",
      ENGINE_API_VERSION, text::form_urlencode(reference), auth_header);
}

// For "5\r\nhello\r\n0\r\n\r\n", the first pass appends "hello" and the second reads size 0 and
// returns. Chunk extensions after ";" are dropped before the hexadecimal size is parsed.
Result<std::string> decode_chunked_response(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // `pos` never exceeds the size, because the chunk-length check below keeps `data_start + size`
    // within the bytes. This subtraction therefore cannot wrap.
    if (bytes.size() - pos < 2) return invalid_data(INVALID_CHUNKED);
    const std::size_t line_end = bytes.find("\r\n", pos);
    if (line_end == std::string_view::npos) return invalid_data(INVALID_CHUNKED);
    const std::string size_line = text::utf8_lossy(bytes.substr(pos, line_end - pos));
    const std::string_view size_text = trim(std::string_view(size_line).substr(0, size_line.find(';')));
    const auto size = parse_chunk_size(size_text);
    if (!size) return invalid_data(INVALID_CHUNK_SIZE);
    if (*size == 0) return out;
    const std::size_t data_start = line_end + 2;
    // Comparing against the remaining length, instead of adding `size` to `data_start`, keeps a
    // huge size from overflowing.
    if (*size > bytes.size() - data_start) return invalid_data(CHUNK_TOO_LONG);
    out.append(bytes.substr(data_start, static_cast<std::size_t>(*size)));
    pos = data_start + static_cast<std::size_t>(*size);
    // The CRLF after the data is skipped only when present; otherwise the next size line is parsed
    // straight after the data.
    if (bytes.substr(pos, 2) == "\r\n") pos += 2;
  }
}

Result<Ok> handle_pull_response(std::string_view reference, std::string_view bytes) {
  // Fewer than 4 bytes cannot hold the blank line that ends the head.
  const std::size_t head_end = bytes.size() < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return invalid_data(INVALID_RESPONSE);
  const std::string head = text::utf8_lossy(bytes.substr(0, head_end));
  std::string body(bytes.substr(head_end + 4));

  const std::vector<std::string_view> head_lines = lines(head);
  const std::vector<std::string_view> status_words = words(head_lines.empty() ? std::string_view() : head_lines.front());
  // "HTTP/1.1 200 OK" splits into three words, and the second, "200", gives the status. An empty
  // head or a one-word line fails.
  const auto status = status_words.size() < 2 ? std::nullopt : parse_status(status_words[1]);
  if (!status) return invalid_data(INVALID_STATUS);

  std::map<std::string, std::string, std::less<>> headers;
  for (std::size_t i = 1; i < head_lines.size(); ++i) {
    const std::size_t colon = head_lines[i].find(':');
    // A line without a colon is skipped. A repeated header name keeps its last value because of
    // insert_or_assign.
    if (colon == std::string_view::npos) continue;
    headers.insert_or_assign(ascii_lower(trim(head_lines[i].substr(0, colon))),
                             std::string(trim(head_lines[i].substr(colon + 1))));
  }
  if (const auto encoding = headers.find("transfer-encoding");
      encoding != headers.end() && ascii_lower(encoding->second).find("chunked") != std::string::npos) {
    auto decoded = decode_chunked_response(body);
    if (!decoded) return std::move(decoded).error();
    body = std::move(*decoded);
  }
  const std::string body_text = text::utf8_lossy(body);

  // Any status outside 200 to 299 is logged with the body and returned as a refusal carrying that
  // status.
  if (*status < 200 || *status > 299) {
    log::error("Failed to pull image: {}. Server responded with status code {}: {}", reference, *status,
               body_text);
    return engine_refusal(*status, body_text);
  }
  // The body holds one JSON progress record per line. Blank lines and lines that fail to parse are
  // skipped, and the first record for which progress_record_error yields a message ends the pull
  // with that error.
  for (const std::string_view line : lines(body_text)) {
    if (trim(line).empty()) continue;
    const auto record = json::parse_strict(line);
    if (!record) continue;
    if (auto error = progress_record_error(*record)) {
      log::error("Failed to pull image: {}. {}", reference, *error);
      return pull_stream_error(std::move(*error));
    }
  }
  log::info("Successfully pulled image: {}", reference);
  return Ok{};
}

}  // namespace agent::engine
