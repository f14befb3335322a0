#pragma once
// The pure steps of the hand-written authenticated image pull: the X-Registry-Auth value,
// the request text, and reading the engine's whole answer (status line, headers, chunked
// body, progress records).
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_errors.hpp"
#include "engine/registry_credentials.hpp"
#include "core/result.hpp"

namespace agent::engine {

using AuthFields = std::map<std::string, boost::json::value, std::less<>>;

// Inserts the text under the key as a JSON string when it is present.
void insert_string(AuthFields& fields, std::string_view key, const std::optional<std::string>& value);

// URL-safe base64 (with "=" padding) of the compact JSON of the present fields, keys in
// ascending order; "auth" only when username or password is absent. A Json error when a
// field is not valid UTF-8.
Result<std::string> registry_auth_header(const RegistryCredentials& credentials);

// The whole request head: POST of the form-encoded reference with the auth header,
// "Connection: close" and no body.
std::string raw_pull_request(std::string_view reference, std::string_view auth_header);

// Decodes a chunked body; trailers after the zero-size chunk are ignored.
Result<std::string> decode_chunked_response(std::string_view bytes);

// Interprets the engine's whole answer to the pull and logs its outcome.
Result<Ok> handle_pull_response(std::string_view reference, std::string_view bytes);

}  // namespace agent::engine
