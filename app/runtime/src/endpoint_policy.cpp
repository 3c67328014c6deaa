/*
 * Decides which UDP address a peer is reached at. choose_peer_endpoint picks between the public
 * and private addresses listed for it, and should_update_endpoint then tells whether a pick may
 * replace the route's current one. The functions keep no state; the clock is passed in.
 */
#include "vez/runtime/endpoint_policy.hpp"

namespace vez {

bool is_private_ipv4(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
         (bytes[0] == 192 && bytes[1] == 168);
}

bool on_same_ip_address(const Endpoint& a, const Endpoint& b) {
  const auto x = a.address();
  const auto y = b.address();
  if (x.is_v4() && y.is_v4()) return x.to_v4() == y.to_v4();
  // Bytes are compared so that an IPv6 scope id makes no difference.
  if (x.is_v6() && y.is_v6()) return x.to_v6().to_bytes() == y.to_v6().to_bytes();
  return false;
}

bool should_update_endpoint(const std::optional<Endpoint>& current, const Endpoint& candidate,
                            const std::optional<MonotonicInstant>& last_seen, const MonotonicClock& clock) {
  if (!current) return true;
  if (on_same_ip_address(*current, candidate)) {
    if (current->port() == candidate.port()) return false;
    if (!last_seen) return true;
    const auto now = clock.now();
    // A last_seen later than now counts as zero seconds, so the subtraction cannot go negative.
    const auto elapsed =
        *last_seen > now ? std::chrono::seconds(0) : std::chrono::duration_cast<std::chrono::seconds>(now - *last_seen);
    return elapsed >= endpoint_switch_delay;
  }
  return !(is_private_ipv4(*current) && !is_private_ipv4(candidate));
}

Endpoint choose_peer_endpoint(const Endpoint& peer_public, const std::optional<Endpoint>& peer_private,
                              const std::optional<Endpoint>& own_public) {
  // Equal public addresses mean both devices sit behind one NAT, where the private address can be
  // reached directly.
  if (!own_public || !on_same_ip_address(*own_public, peer_public)) return peer_public;
  if (!peer_private || peer_private->address().is_unspecified()) return peer_public;
  return *peer_private;
}

}  // namespace vez
