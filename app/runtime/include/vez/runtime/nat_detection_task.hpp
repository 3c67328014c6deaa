#pragma once
// The background NAT detection of a join: it runs once per join, nothing waits for it, and it
// stores both values in the state's `nat_type` ("Symmetric" or "Cone") and `is_cgnat` cells at its
// end, unless its session has ended or a later join's detection has been started meanwhile.
//
// A detection claims the cells when it is started (the `nat_claim` cell's next number); a later
// claim, or the stop's `void_nat_claims` when it ends the session, voids every claim before it.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

#include "vez/state/app_state.hpp"
#include "vez/transport/nat_detection.hpp"
#include "vez/transport/stun_servers.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

// Claims the NAT cells for the detection about to start; its number.
std::uint64_t claim_nat_cells(const AppState& state);

// Stores a finished detection's values while its claim still holds; true when it stored them
// (lock order: nat_claim, nat_type, is_cgnat).
bool store_nat_report(const AppState& state, std::uint64_t claim, const NatReport& report);

// Voids every claim made so far (the stop, as it ends the session); the number it leaves.
std::uint64_t void_nat_claims(const AppState& state);

// Empties both cells unless a detection has claimed them since `void_nat_claims` gave `voided`
// (a join that started during the stop keeps what its detection finds).
void clear_nat_cells(const AppState& state, std::uint64_t voided);

// Runs one detection under `claim` and stores its values; true when they were stored.
Task<bool> detect_and_store_nat(std::shared_ptr<UdpTransport> transport, AppState state, std::uint64_t claim,
                                StunServers servers = {});

// Claims the cells and spawns the detection on the executor.
void start_nat_detection(const boost::asio::any_io_executor& executor, std::shared_ptr<UdpTransport> transport,
                         const AppState& state, StunServers servers = {});

}  // namespace vez
