#pragma once
// What one client, and all clients together, may hold of the portal at once: connections per
// client address, and uploads in progress. Each count is taken before the work it admits and
// given back by dropping its hold.
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace agent::portal {

// Connections of one client address served at once: well below the server's CONNECTION_LIMIT,
// so that one client cannot take every slot; a browser opens a handful.
inline constexpr std::size_t CONNECTIONS_PER_CLIENT = 32;
// Uploads read at once, from all clients together; those beyond are refused at once.
inline constexpr std::size_t UPLOADS_IN_PROGRESS_LIMIT = 32;

// The connections each client address holds. Holds keep the table alive.
class ClientConnections {
  struct Table;

 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : table_(std::move(other.table_)), client_(other.client_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class ClientConnections;
    Hold(std::shared_ptr<Table> table, boost::asio::ip::address client)
        : table_(std::move(table)), client_(std::move(client)) {}
    std::shared_ptr<Table> table_;
    boost::asio::ip::address client_;
  };

  explicit ClientConnections(std::size_t per_client);

  // A hold while `client` holds fewer than the cap; none beyond it. The first refusal since the
  // client last held no connection is logged as a warning (a client that keeps trying does not
  // fill the log).
  std::optional<Hold> admit(const boost::asio::ip::address& client);
  std::size_t held_by(const boost::asio::ip::address& client) const;

 private:
  std::shared_ptr<Table> table_;
};

// A count of things in progress against a cap. The limit outlives its holds.
class InProgressLimit {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (limit_) limit_->taken_.fetch_sub(1);
    }

   private:
    friend class InProgressLimit;
    explicit Hold(InProgressLimit* limit) : limit_(limit) {}
    InProgressLimit* limit_;
  };

  explicit InProgressLimit(std::size_t limit) : limit_(limit) {}
  InProgressLimit(const InProgressLimit&) = delete;
  InProgressLimit& operator=(const InProgressLimit&) = delete;

  // A hold while fewer than the cap are in progress; none at the cap.
  std::optional<Hold> try_take();
  std::size_t taken() const { return taken_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace agent::portal
