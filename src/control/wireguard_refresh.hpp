#pragma once
// The WireGuard link refresh: the device's route table reported to the cloud, the current
// configuration fetched and applied to the interface, and the cloud told once it is in place.
// Started on every switch to online mode and on the cloud's command; never retried.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "cloud/local_state.hpp"
#include "control/wireguard_config.hpp"

namespace agent::control {

// One refresh. Refreshes run one at a time: one that starts while another runs waits for it,
// so two interface sequences never interleave, and at most one waits: a further one joins the
// waiting one and ends at once. Skipped without a line in the daily pause.
boost::asio::awaitable<void> get_latest_wireguard_config();

// The command's handler: starts a refresh as a detached task and returns at once.
void handle_request_to_get_latest_wireguard_config(const boost::asio::any_io_executor& executor);

// Posts the route table; the outcome is only logged.
boost::asio::awaitable<void> api_req_push_local_state_to_cloud(const cloud::LocalState& state);
// The configuration, or none after its failure was logged.
boost::asio::awaitable<std::optional<WireguardConfigResponse>> api_req_get_wireguard_config();

}  // namespace agent::control
