/*
 * Reads the command link's frames and builds its outgoing texts. A frame is parsed as a JSON
 * envelope in object or array form, and its base64 payload is decoded and checked as UTF-8 to give
 * the command text. The message id is echoed back in the acknowledgement. It also draws the random
 * subscription suffix and assembles the consumer URL.
 */
#include "control/command_link_codec.hpp"

#include <boost/json/object.hpp>

#include <random>

#include <fmt/format.h>

#include "control/command_text.hpp"
#include "json/strict.hpp"
#include "text/base64.hpp"
#include "text/url.hpp"
#include "text/utf8.hpp"

namespace agent::control {
namespace bj = boost::json;
namespace {

constexpr std::string_view SUFFIX_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

Result<MessageEnvelope> envelope_from_array(const bj::array& array) {
  // Example: ["p","m1"] gives payload "p" and id "m1"; ["p"] fails with "invalid length 1";
  // ["p",7] fails the string check.
  if (array.size() != 2) {
    return Error{fmt::format("invalid length {}, expected an array of 2 strings", array.size())};
  }
  if (!array[0].is_string() || !array[1].is_string()) return Error{"expected an array of 2 strings"};
  return MessageEnvelope{std::string(array[0].get_string()), std::string(array[1].get_string())};
}

}  // namespace

Result<std::string> MessageEnvelope::decode_payload() const {
  auto bytes = text::base64_decode(payload);
  if (!bytes) return Error{fmt::format("Message envelope base64 decode error: {}", bytes.error())};
  if (auto bad = text::utf8_error(*bytes)) {
    return Error{fmt::format("Could not convert decoded bytes to utf8: {}", *bad)};
  }
  return std::move(*bytes);
}

Result<MessageEnvelope> decode_message_envelope(std::string_view frame) {
  AGENT_TRY(value, json::parse_strict(frame));
  // A top-level array takes the array form. Anything else must be an object with string members
  // payload and messageId, and the first missing or non-string one ends with its error.
  if (const bj::array* array = value.if_array()) return envelope_from_array(*array);
  AGENT_TRY(object, json::as_object(value));
  AGENT_TRY(payload, json::required_string(*object, "payload"));
  AGENT_TRY(message_id, json::required_string(*object, "messageId"));
  return MessageEnvelope{std::move(payload), std::move(message_id)};
}

Result<CommandFrame> read_command_frame(std::string_view frame) {
  auto envelope = decode_message_envelope(frame);
  // Every envelope error collapses into this one message, and the underlying reason is dropped.
  if (!envelope) return Error{.message = "Unable to decode JSON", .level = log::Level::Info};
  auto command_text = envelope->decode_payload();
  if (!command_text) return Error{.message = fmt::format("Error: {}", command_text.error()), .level = log::Level::Info};
  return CommandFrame{std::move(*command_text), std::move(envelope->message_id)};
}

std::string encode_acknowledgement(std::string_view message_id) {
  bj::object ack;
  ack["ack"] = true;
  ack["messageId"] = message_id;
  return json::to_text(ack);
}

bool should_acknowledge(std::string_view command_text) {
  const ParsedCommand parsed = parse_command_text(command_text);
  return parsed.kind == ParsedCommand::Kind::Typed && parsed.type != "request:remove-program";
}

std::string random_subscription_suffix() {
  // Seeded once per thread from four random_device draws, so each thread has its own generator.
  thread_local std::mt19937_64 generator = [] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  // The alphabet has 62 symbols, so indices run from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, SUFFIX_ALPHABET.size() - 1);
  std::string suffix(SUBSCRIPTION_SUFFIX_LENGTH, '\0');
  for (char& c : suffix) c = SUFFIX_ALPHABET[pick(generator)];
  return suffix;
}

std::string consumer_url(std::string_view base, std::string_view channel, std::string_view suffix,
                         std::string_view token) {
  // The fixed values go through the same encoder as the token, while channel and suffix are
  // inserted unescaped.
  return fmt::format("{}/{}/{}?subscriptionType={}&receiverQueueSize={}&token={}", base, channel, suffix,
                     text::form_urlencode("Key_Shared"), text::form_urlencode("50"), text::form_urlencode(token));
}

}  // namespace agent::control
