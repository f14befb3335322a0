// A followed container log as the engine sends it: the HTTP answer, read in pieces as they come
// off the socket, and its body split into the multiplexed stream's frames. The pieces' size comes
// from the input's first byte; how the bytes are cut must not change what comes out, and the
// frames must account for every body byte but a frame still incomplete.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/log_stream.hpp"
#include "fuzz_check.hpp"

using namespace agent;

namespace {

struct Decoded {
  bool answer_ok = true;  // the HTTP answer read without a fault
  bool frames_ok = true;  // its body split into frames without a fault
  bool head_done = false;
  bool multiplexed = false;  // a 2xx answer: its body went through the frame decoder
  bool done = false;
  std::string body;
  std::vector<engine::LogFrame> frames;
};

// As the log stream does: every piece of the connection through the answer, its body bytes
// through the frame decoder; the end of the connection when all is read.
Decoded decode(std::string_view connection, std::size_t piece_size) {
  Decoded out;
  engine::StreamedAnswer answer;
  engine::MultiplexedStreamDecoder decoder;
  for (std::size_t at = 0; at < connection.size() && out.answer_ok && out.frames_ok; at += piece_size) {
    std::string body;
    out.answer_ok = answer.feed(connection.substr(at, piece_size), body).ok();
    out.body += body;
    if (answer.head_done() && answer.status() / 100 == 2) out.frames_ok = decoder.feed(body, out.frames).ok();
  }
  if (out.answer_ok && out.frames_ok && answer.head_done()) out.answer_ok = answer.finish().ok();
  out.head_done = answer.head_done();
  out.multiplexed = answer.head_done() && answer.status() / 100 == 2;
  out.done = answer.done();
  return out;
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// The frames, written back as the engine wrote them, are the body's first bytes; what is left
// is a frame not yet complete, or (when decoding failed) starts with the header that broke it.
void check_frames_account_for_the_body(const Decoded& decoded) {
  std::size_t at = 0;
  for (const auto& frame : decoded.frames) {
    FUZZ_CHECK(frame.bytes.size() <= engine::MAX_LOG_FRAME);
    FUZZ_CHECK(decoded.body.size() - at >= 8 + frame.bytes.size());
    FUZZ_CHECK(static_cast<unsigned char>(decoded.body[at]) == static_cast<unsigned>(frame.source));
    FUZZ_CHECK(decoded.body.compare(at + 1, 3, std::string(3, '\0')) == 0);
    FUZZ_CHECK(be32(decoded.body, at + 4) == frame.bytes.size());
    FUZZ_CHECK(decoded.body.compare(at + 8, frame.bytes.size(), frame.bytes) == 0);
    at += 8 + frame.bytes.size();
  }
  const std::string_view rest = std::string_view(decoded.body).substr(at);
  if (decoded.frames_ok) {
    FUZZ_CHECK(rest.size() < 8 || rest.size() < 8 + be32(rest, 4));
  } else {
    FUZZ_CHECK(rest.size() >= 8);
    const auto header = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    FUZZ_CHECK(header(0) > 3 || header(1) != 0 || header(2) != 0 || header(3) != 0 ||
               be32(rest, 4) > engine::MAX_LOG_FRAME);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = data[0] % 64 + 1;
  const std::string_view connection = fuzz::as_text(data + 1, size - 1);

  const Decoded whole = decode(connection, std::max<std::size_t>(connection.size(), 1));
  const Decoded pieces = decode(connection, piece_size);
  if (whole.answer_ok && whole.multiplexed) check_frames_account_for_the_body(whole);
  if (pieces.answer_ok && pieces.multiplexed) check_frames_account_for_the_body(pieces);

  // Cut anywhere, the same answer gives the same body and frames, or fails all the same (the
  // first failure may be another one: a piece's answer bytes are read before its frames). A
  // head that never completes may be found wrong early or not at all, as the parser happens to
  // look at it.
  const bool whole_ok = whole.answer_ok && whole.frames_ok;
  const bool pieces_ok = pieces.answer_ok && pieces.frames_ok;
  if (!whole.head_done || !pieces.head_done) return 0;
  FUZZ_CHECK(whole_ok == pieces_ok);
  if (whole_ok) {
    FUZZ_CHECK(whole.done == pieces.done);
    FUZZ_CHECK(whole.body == pieces.body);
    FUZZ_CHECK(whole.frames.size() == pieces.frames.size());
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
      FUZZ_CHECK(whole.frames[i].source == pieces.frames[i].source);
      FUZZ_CHECK(whole.frames[i].bytes == pieces.frames[i].bytes);
    }
  }
  return 0;
}
