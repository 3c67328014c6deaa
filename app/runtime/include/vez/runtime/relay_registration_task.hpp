#pragma once
// The relay registration of a session: every 5 seconds the 64-byte registration goes from the
// session's UDP socket to the relay endpoint, so that the relay learns under which source
// endpoint this node's public key is reachable.
//
// Each turn: pause, end when the session is gone (see own_session.hpp), read the relay endpoint
// of the session's routing table (none: nothing is sent this turn), send. A failed send is logged
// at Warn ("Failed to send registration ping to relay {relay}: {error}", target "ostrel_vpn") and
// tried again next turn. The first registration goes out one pause after the start.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vez/async/task.hpp"
#include "vez/domain/routing_table.hpp"
#include "vez/ports/transport.hpp"
#include "vez/runtime/own_session.hpp"

namespace vez {

inline constexpr std::size_t kRelayRegistrationSize = 64;

// Sent in clear: the node's own public key in bytes 0 to 31 and again in bytes 32 to 63. At most
// 32 bytes of `own_public_key` are copied into each half (the key store holds the key as
// given), so a longer key is cut and a shorter one leaves zero bytes.
std::array<std::uint8_t, kRelayRegistrationSize> relay_registration_datagram(std::span<const std::uint8_t> own_public_key);

// Before every registration; the first goes out that long after the join.
inline constexpr std::chrono::seconds relay_registration_pause{5};

struct RelayRegistrationTimings {
  std::chrono::steady_clock::duration pause = relay_registration_pause;
};

Task<void> relay_registration_task(std::vector<std::uint8_t> own_public_key, OwnSession session,
                                   RoutingTable routing_table, std::shared_ptr<Transport> transport,
                                   RelayRegistrationTimings timings = {});

// Spawns the task on a strand of its own over `executor` (task name "relay registration").
void start_relay_registration_task(const boost::asio::any_io_executor& executor,
                                   std::vector<std::uint8_t> own_public_key, OwnSession session,
                                   RoutingTable routing_table, std::shared_ptr<Transport> transport,
                                   RelayRegistrationTimings timings = {});

}  // namespace vez
