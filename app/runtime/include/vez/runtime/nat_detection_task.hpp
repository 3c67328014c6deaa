#pragma once
// The background NAT detection of a join: it runs once per join, nothing waits for it, and it
// stores both values in the state's `nat_type` ("Symmetric" or "Cone") and `is_cgnat` cells at its
// end, also when the connection has stopped meanwhile.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "vez/state/app_state.hpp"
#include "vez/transport/nat_detection.hpp"
#include "vez/transport/stun_servers.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

// Stores a finished detection's values (lock order: nat_type, then is_cgnat).
void store_nat_report(const AppState& state, const NatReport& report);

// Spawns the detection on the executor.
void start_nat_detection(const boost::asio::any_io_executor& executor, std::shared_ptr<UdpTransport> transport,
                         const AppState& state, StunServers servers = {});

}  // namespace vez
