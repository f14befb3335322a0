#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "core/result.hpp"

namespace agent::net {

// Name lookup bounded by the deadline; `describe` names the peer in error texts.
boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> resolve(
    const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline,
    const std::string& describe);

}  // namespace agent::net
