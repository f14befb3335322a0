#pragma once
// The body of a request as a handler reads it: piece by piece, each wait bounded.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace agent::portal {

// The longest wait for the next piece of a body that a handler reads.
inline constexpr std::chrono::seconds BODY_PIECE_TIMEOUT{30};
// The longest a handler reads one body, from the end of the request's head: a client that keeps
// sending a byte now and then is cut here, not only one that stops. 10 MiB across a local
// network takes a small part of it.
inline constexpr std::chrono::seconds BODY_DEADLINE{90};

struct BodyPiece {
  enum class Kind {
    Data,     // `bytes` holds the next piece, never empty
    End,      // the body is complete
    Stalled,  // no piece came within the wait, or the body was not complete by BODY_DEADLINE
    Stream,   // the HTTP layer failed; `bytes` holds its error text
  };
  Kind kind = Kind::End;
  std::string bytes;
};

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual boost::asio::awaitable<BodyPiece> next_chunk() = 0;
};

}  // namespace agent::portal
