#pragma once
// A streamed HTTPS download: the body goes to a sink as it arrives instead of into memory.
// Only https URLs are fetched, redirects included. Every step waits at most `silence` for the
// peer: a download that keeps delivering bytes may last as long as it needs.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace agent::net {

struct DownloadOptions {
  std::chrono::steady_clock::duration silence = std::chrono::seconds(120);
  std::uint64_t size_limit = 512ull * 1024 * 1024;
  int max_redirects = 10;
};

struct DownloadOutcome {
  unsigned status = 0;
  // Set when the status was 2xx but the body did not arrive whole (the sink has part of it).
  std::optional<std::string> body_failure;
};

// Takes each piece of the body in order; a failure ends the download.
using DownloadSink = std::function<Status(std::string_view bytes)>;

// GET `url`. The body of a 2xx answer goes to `sink`; other answers' bodies are not read. A
// failure means that no answer came: an unusable URL, a failed connection, a refused redirect.
// Error texts never show the URL's user info or query.
boost::asio::awaitable<Result<DownloadOutcome>> download(std::string url, DownloadSink sink,
                                                         DownloadOptions options = {});

}  // namespace agent::net
