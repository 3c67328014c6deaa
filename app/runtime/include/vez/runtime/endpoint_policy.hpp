#pragma once
// Which endpoint a peer is reached at, and when a newly announced endpoint may replace the one a
// route already has. Every place that learns peers from the network server (the join, the peer
// synchronisation, the signaling events, the network-change task) decides with these two rules.
#include <chrono>
#include <optional>

#include "vez/domain/endpoint.hpp"
#include "vez/domain/monotonic_clock.hpp"

namespace vez {

// A route whose peer was heard from on the same address but another port keeps its endpoint
// until its last datagram is at least this old (whole seconds).
inline constexpr std::chrono::seconds endpoint_switch_delay{20};

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; nothing else (not 100.64.0.0/10, not link-local,
// not loopback, no IPv6 address).
bool is_private_ipv4(const Endpoint& endpoint);

// Both IPv4 with equal addresses or both IPv6 with equal addresses; ports, flow information and
// scope ids are not compared, and an IPv4 address never equals an IPv6 one.
bool on_same_ip_address(const Endpoint& a, const Endpoint& b);

// Whether `candidate` may replace `current`, the endpoint of the peer's route (none: no route or
// no endpoint), given the route's `last_seen`:
//   no current endpoint                                   -> yes
//   same address, same port                               -> no
//   same address, other port, never heard from            -> yes
//   same address, other port, heard from                  -> yes once last_seen is 20 s old
//                                                            (an instant in the future is 0 s old)
//   other address                                         -> no when current is a private IPv4
//                                                            address and candidate is not; else yes
// `clock` is the one `last_seen` was taken from.
bool should_update_endpoint(const std::optional<Endpoint>& current, const Endpoint& candidate,
                            const std::optional<MonotonicInstant>& last_seen, const MonotonicClock& clock);

// The LAN endpoint rule. A peer whose public endpoint is on the node's own public address sits
// behind the same NAT: it is reached at its private endpoint when it has one that is not the
// unspecified address (0.0.0.0 or ::), with that endpoint's own port. In every other case (other
// address, own public endpoint unknown, private endpoint missing, unparsable or unspecified) it
// is reached at its public endpoint.
Endpoint choose_peer_endpoint(const Endpoint& peer_public, const std::optional<Endpoint>& peer_private,
                              const std::optional<Endpoint>& own_public);

}  // namespace vez
