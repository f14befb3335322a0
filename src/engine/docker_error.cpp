/*
 * Builds EngineError values through one named constructor per kind, and renders them in two ways.
 * display gives a sentence prefixed by the kind. debug gives a struct-like form whose message is
 * quoted and escaped. Only the Server and Io constructors set an extra field (status or I/O kind);
 * the others keep status 0 and IoKind Os. Both renderers fall back to the message after their
 * switch, so a kind outside the enum still yields text.
 */
#include "engine/docker_error.hpp"

namespace agent::engine {
namespace {

// The text as a double-quoted literal with its quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Any value not listed reads as Os, the same as the field's default.
std::string_view io_kind_name(EngineError::IoKind kind) {
  switch (kind) {
    case EngineError::IoKind::InvalidData: return "InvalidData";
    case EngineError::IoKind::WriteZero: return "WriteZero";
    case EngineError::IoKind::Os: return "Os";
  }
  return "Os";
}

}  // namespace

EngineError EngineError::server(std::uint16_t status, std::string message) {
  EngineError error(Kind::Server, std::move(message));
  error.status_ = status;
  return error;
}

EngineError EngineError::io(IoKind kind, std::string text) {
  EngineError error(Kind::Io, std::move(text));
  error.io_kind_ = kind;
  return error;
}

EngineError EngineError::json(std::string text) { return EngineError(Kind::Json, std::move(text)); }

EngineError EngineError::stream(std::string message) { return EngineError(Kind::Stream, std::move(message)); }

EngineError EngineError::transport(std::string text) { return EngineError(Kind::Transport, std::move(text)); }

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::Server: return fmt::format("Engine responded with status code {}: {}", status_, message_);
    case Kind::Io: return fmt::format("I/O error: {}", message_);
    case Kind::Json: return fmt::format("JSON error: {}", message_);
    case Kind::Stream: return fmt::format("Pull stream error: {}", message_);
    case Kind::Transport: return fmt::format("Engine request failed: {}", message_);
  }
  return message_;
}

// The message always goes through quoted, so a message holding a quote and a newline prints with
// \" and \n in their place and stays on one line.
std::string EngineError::debug() const {
  switch (kind_) {
    case Kind::Server: return fmt::format("Server {{ status: {}, message: {} }}", status_, quoted(message_));
    case Kind::Io: return fmt::format("Io {{ kind: {}, text: {} }}", io_kind_name(io_kind_), quoted(message_));
    case Kind::Json: return fmt::format("Json {{ text: {} }}", quoted(message_));
    case Kind::Stream: return fmt::format("Stream {{ message: {} }}", quoted(message_));
    case Kind::Transport: return fmt::format("Transport {{ text: {} }}", quoted(message_));
  }
  return quoted(message_);
}

}  // namespace agent::engine
