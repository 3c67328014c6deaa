#pragma once
// The network-change task of a session: after every change of the computer's IPv4 addresses (and
// a 500 ms debounce) it learns the public endpoint by STUN, stores it in `public_endpoint`,
// reports both endpoints to the server with a fresh join request and applies the answer's peer
// list: names, keys and routes as the endpoint policy allows, two punches per listed peer ("Sending
// NAT keepalive/hole-punch (network change) to peer {} at UDP {}"), and every route the list no
// longer names removed. A STUN failure, no answer or a body that is not JSON ends the cycle
// quietly; the next change starts the next one.
//
// The task ends when its own session is gone (see own_session.hpp), also while it waits for a
// change: the wait's thread of the blocking pool stays until the next change, but the task does
// not. The join request is bounded by the client's time limits. Log target "ostrel_vpn".
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "vez/async/task.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/runtime/session_inputs.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/state/app_state.hpp"
#include "vez/transport/stun_servers.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

inline constexpr std::chrono::milliseconds address_change_debounce{500};

struct NetworkChangeOptions {
  std::chrono::steady_clock::duration debounce = address_change_debounce;
  StunServers stun_servers;
  HttpClientOptions http;
  // Waits for the next change of the IPv4 addresses; false when the wait failed. Empty: the
  // system's wait, run on the blocking pool.
  std::function<Task<bool>()> wait_for_change;
};

Task<void> network_change_task(SessionInputs inputs, OwnSession session, NetworkChangeOptions options = {});

// Spawns the task on a strand of its own over `executor` (task name "network change").
void start_network_change_task(const boost::asio::any_io_executor& executor, SessionInputs inputs,
                               OwnSession session, NetworkChangeOptions options = {});

}  // namespace vez
