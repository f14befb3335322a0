#pragma once
// A long body and the answers that carry it, for the tests of how bodies are read: read a few
// hundred bytes at a time, as a buffer left at the size of the head reads, it takes thousands of
// reads; in large pieces a few dozen.
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace test_support {

// 1 MiB of varied bytes.
inline std::string long_body() {
  std::string body(1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  return body;
}

struct LongBodyAnswer {
  const char* what;
  std::string reply;
};

// 200 answers with `body`: its length announced, and chunked in chunks of `chunk_size` bytes.
inline std::vector<LongBodyAnswer> long_body_answers(const std::string& body, std::size_t chunk_size = 1000) {
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    const std::string piece = body.substr(at, chunk_size);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return {
      {"announced", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"},
  };
}

// The most reads (or pieces) a body of `size` bytes may take when it is read in large pieces.
inline std::size_t few_reads_for(std::size_t size) { return size / (8 * 1024); }

}  // namespace test_support
