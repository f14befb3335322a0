/*
 * Caps connections per client address and uploads in progress across all clients.
 * ClientConnections keeps a mutex-guarded map of held counts: admit raises a count, and each
 * Hold's destructor lowers it and erases the entry at zero. InProgressLimit uses an atomic count
 * instead.
 */
#include "portal/admission.hpp"

#include "core/logger.hpp"

namespace agent::portal {
namespace ip = boost::asio::ip;

struct ClientConnections::Table {
  struct Client {
    std::size_t held = 0;
    bool refusal_logged = false;
  };
  explicit Table(std::size_t per_client) : per_client(per_client) {}
  const std::size_t per_client;
  std::mutex mutex;
  std::map<ip::address, Client> clients;  // only those that hold a connection
};

ClientConnections::ClientConnections(std::size_t per_client) : table_(std::make_shared<Table>(per_client)) {}

std::optional<ClientConnections::Hold> ClientConnections::admit(const ip::address& client) {
  bool log_refusal = false;
  {
    const std::lock_guard lock(table_->mutex);
    Table::Client& entry = table_->clients[client];
    if (entry.held < table_->per_client) {
      ++entry.held;
      return Hold(table_, client);
    }
    // Only the first refusal sets the flag. With a cap of 32, the 33rd attempt logs and the 34th
    // does not, until the entry is erased. The warning is written after the lock is released.
    log_refusal = !std::exchange(entry.refusal_logged, true);
  }
  if (log_refusal) {
    log::warn("Closing further connections from {}: it holds {} already, the most one client may", client.to_string(),
              table_->per_client);
  }
  return std::nullopt;
}

std::size_t ClientConnections::held_by(const ip::address& client) const {
  const std::lock_guard lock(table_->mutex);
  const auto found = table_->clients.find(client);
  return found == table_->clients.end() ? 0 : found->second.held;
}

ClientConnections::Hold::~Hold() {
  // A moved-from Hold has no table and gives nothing back.
  if (!table_) return;
  const std::lock_guard lock(table_->mutex);
  const auto found = table_->clients.find(client_);
  if (--found->second.held == 0) table_->clients.erase(found);
}

std::optional<InProgressLimit::Hold> InProgressLimit::try_take() {
  std::size_t taken = taken_.load();
  do {
    if (taken >= limit_) return std::nullopt;
  } while (!taken_.compare_exchange_weak(taken, taken + 1));
  return Hold(this);
}

}  // namespace agent::portal
