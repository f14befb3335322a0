// The body of a followed container log as the engine sends it, split into the multiplexed
// stream's frames while it arrives in pieces. The pieces' size comes from the input's first
// byte; how the bytes are cut must not change what comes out, and the frames must account for
// every byte but those of a frame still incomplete (or, after a fault, the bad header on); a
// frame longer than the limit accounts for its bytes without holding them.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/log_stream.hpp"
#include "fuzz_check.hpp"

using namespace agent;

namespace {

struct Decoded {
  bool ok = true;
  std::vector<engine::LogFrame> frames;
};

Decoded decode(std::string_view body, std::size_t piece_size) {
  Decoded out;
  engine::MultiplexedStreamDecoder decoder;
  for (std::size_t at = 0; at < body.size() && out.ok; at += piece_size) {
    out.ok = decoder.feed(body.substr(at, piece_size), out.frames).ok();
  }
  return out;
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

void check_frames_account_for_the_body(std::string_view body, const Decoded& decoded) {
  std::size_t at = 0;
  for (const auto& frame : decoded.frames) {
    FUZZ_CHECK(frame.bytes.size() <= engine::MAX_LOG_FRAME);
    FUZZ_CHECK(body.size() - at >= 8 + frame.bytes.size());
    FUZZ_CHECK(static_cast<unsigned char>(body[at]) == static_cast<unsigned>(frame.source));
    FUZZ_CHECK(body.substr(at + 1, 3) == std::string_view("\0\0\0", 3));
    if (frame.oversized_length > 0) {  // passed over: its bytes, as far as the body holds them
      FUZZ_CHECK(frame.oversized_length > engine::MAX_LOG_FRAME && frame.bytes.empty());
      FUZZ_CHECK(be32(body, at + 4) == frame.oversized_length);
      at += 8 + std::min<std::size_t>(frame.oversized_length, body.size() - at - 8);
      continue;
    }
    FUZZ_CHECK(be32(body, at + 4) == frame.bytes.size());
    FUZZ_CHECK(body.substr(at + 8, frame.bytes.size()) == frame.bytes);
    at += 8 + frame.bytes.size();
  }
  const std::string_view rest = body.substr(at);
  if (decoded.ok) {
    FUZZ_CHECK(rest.size() < 8 || rest.size() < 8 + be32(rest, 4));
  } else {
    FUZZ_CHECK(rest.size() >= 8);
    const auto header = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    FUZZ_CHECK(header(0) > 3 || header(1) != 0 || header(2) != 0 || header(3) != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = data[0] % 64 + 1;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  const Decoded whole = decode(body, std::max<std::size_t>(body.size(), 1));
  const Decoded pieces = decode(body, piece_size);
  check_frames_account_for_the_body(body, whole);
  check_frames_account_for_the_body(body, pieces);
  FUZZ_CHECK(whole.ok == pieces.ok);
  FUZZ_CHECK(whole.frames.size() == pieces.frames.size());
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    FUZZ_CHECK(whole.frames[i].source == pieces.frames[i].source);
    FUZZ_CHECK(whole.frames[i].bytes == pieces.frames[i].bytes);
    FUZZ_CHECK(whole.frames[i].oversized_length == pieces.frames[i].oversized_length);
  }
  return 0;
}
