#pragma once
// The routing state of one connection: routes by VPN address, the optional relay endpoint, the
// direct-activity instants of peers and the device-name map.
//
// The table is a handle: copies share the same four parts, each behind its own reader-writer
// lock. Every operation holds one lock for one map access or one pass and never waits on anything
// else. Lock order: only remove_route holds two, route_map first, then hostnames.
//
// A route's endpoint follows the peer's direct datagrams, but a datagram from a new source address
// takes it over only once the current endpoint has been silent for kEndpointTakeoverSilence: a
// datagram replayed from elsewhere cannot move a peer that is talking.
//
// The receive path runs on every datagram: `update_endpoint`, `touch_peer` and
// `record_direct_activity` find the peer's routes through an index by PeerId, and refresh the
// times under the shared lock (they are atomic cells); only a new endpoint, or a peer's first
// direct datagram, takes the part's exclusive lock.
//
// The per-packet lookups of a loop go through a `RouteSnapshot` of its own instead, which takes no
// lock at all while the table is unchanged.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vez/base/shared_mutex.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/monotonic_clock.hpp"
#include "vez/domain/peer_id.hpp"
#include "vez/domain/vpn_ip.hpp"

namespace vez {

// A peer's route.
struct Route {
  PeerId peer_id;                               // where the peer's keys are filed
  std::vector<std::uint8_t> public_key;         // as given to add_route; the table checks no length
  std::optional<Endpoint> endpoint;             // where direct datagrams go
  AtomicInstant last_seen;                      // last datagram, direct or relayed; none at first
  AtomicInstant endpoint_heard;                 // last direct datagram from `endpoint` itself; none at first
  AtomicInstant listed_at;                      // when the network server last listed the peer
  std::atomic<std::uint64_t> generation{0};     // the table's generation when it was last listed
};

// One route as list_routes reports it: a copy, not a view.
struct RouteEntry {
  VpnIp vpn_ip;
  PeerId peer_id;
  std::vector<std::uint8_t> public_key;
  std::optional<Endpoint> endpoint;

  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

class RouteSnapshot;

class RoutingTable {
 public:
  // A peer counts as directly reachable while its last direct datagram is younger than this,
  // counted in whole seconds rounded down.
  static constexpr std::chrono::seconds kDirectActivityWindow{30};
  // How long a route's endpoint must have been silent before a datagram from another source
  // address moves it there.
  static constexpr std::chrono::seconds kEndpointTakeoverSilence{5};

  // Four empty parts, no relay.
  explicit RoutingTable(std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock());

  // Inserts a route with no last_seen, listed now, replacing the whole route stored for that
  // address.
  void add_route(VpnIp vpn_ip, const PeerId& peer_id, std::span<const std::uint8_t> public_key,
                 std::optional<Endpoint> endpoint);
  // Removes the address's route (if any) and every name that resolves to the address.
  // Direct activity stays.
  void remove_route(VpnIp vpn_ip);

  // Files the normalised name under the address; an empty normalised name is ignored.
  void register_hostname(VpnIp vpn_ip, std::string_view name);
  std::optional<VpnIp> resolve_hostname(std::string_view name) const;

  std::optional<Endpoint> get_endpoint(VpnIp vpn_ip) const;
  std::optional<PeerId> get_peer_id(VpnIp vpn_ip) const;
  // A direct datagram from the peer arrived from `endpoint`. For every route of the peer:
  // last_seen set to now, and the endpoint set to `endpoint` unless the route's endpoint is
  // another one heard from less than kEndpointTakeoverSilence ago (an endpoint given by add_route
  // and never heard from counts as silent).
  void update_endpoint(const PeerId& peer_id, const Endpoint& endpoint);
  // For every route of the peer: last_seen set to now.
  void touch_peer(const PeerId& peer_id);
  std::optional<MonotonicInstant> get_last_seen(VpnIp vpn_ip) const;
  // The network server has listed the peer of the address again (whether or not its route
  // changed); hole punching starts afresh for it.
  void mark_listed(VpnIp vpn_ip);
  // When the server last listed the address's peer (add_route or mark_listed); none without a route.
  std::optional<MonotonicInstant> get_listed_at(VpnIp vpn_ip) const;

  // Full lists and events. Every add_route and mark_listed stamps the route with a new, higher
  // generation. A full member list (a sync, the fallback's join, a network change's re-join)
  // takes `generation()` before it asks the server, and at its end removes only the routes it did
  // not list that were not listed since it began either: a peer that an event announced meanwhile
  // keeps its route. The removed addresses (their names go with them, as in remove_route).
  std::uint64_t generation() const;
  std::vector<VpnIp> remove_unlisted(const std::set<VpnIp>& listed, std::uint64_t began_at);
  // One entry per route, in no particular order.
  std::vector<RouteEntry> list_routes() const;

  void set_relay_endpoint(std::optional<Endpoint> endpoint);
  std::optional<Endpoint> get_relay_endpoint() const;

  // The time source of every instant the table stores (last_seen, direct activity); whoever
  // measures the age of such an instant reads this clock.
  const std::shared_ptr<const MonotonicClock>& clock() const { return clock_; }

  // Stores now as the peer's last direct datagram.
  void record_direct_activity(const PeerId& peer_id);
  // True while the peer's last direct datagram is less than 30 whole seconds old (an instant in
  // the future counts as zero seconds old); false for a peer never recorded.
  bool is_direct_active(const PeerId& peer_id) const;

 private:
  friend class RouteSnapshot;

  template <typename T>
  struct Guarded {
    mutable SharedMutex lock;
    T value{};
  };

  // The routes and, for each peer, the addresses of its routes (kept together, under one lock).
  struct Routes {
    std::unordered_map<VpnIp, Route> by_address;
    std::unordered_map<PeerId, std::vector<VpnIp>> by_peer;
  };

  // Calls `each(route)` for every route of the peer; the caller holds the route part's lock.
  template <typename Each>
  static void for_each_route_of(Routes& routes, const PeerId& peer_id, Each each);
  // Removes the address's route and its place in the index, if there is one.
  static void erase_route(Routes& routes, VpnIp vpn_ip);

  // The four parts, each behind its own lock. Lock order: route_map before hostnames.
  struct Parts {
    Guarded<Routes> route_map;
    std::atomic<std::uint64_t> generation{0};  // the last stamp handed out
    Guarded<std::optional<Endpoint>> relay_endpoint;
    Guarded<std::unordered_map<PeerId, AtomicInstant>> peer_activity;
    Guarded<std::unordered_map<std::string, VpnIp>> hostnames;
    // Counts the changes a snapshot copies (routes, endpoints, the relay, a peer's first direct
    // datagram); raised under the changed part's exclusive lock.
    std::atomic<std::uint64_t> version{0};
  };

  // Shared by every copy of the table.
  std::shared_ptr<Parts> parts_;
  std::shared_ptr<const MonotonicClock> clock_;
};

// What the per-packet path of one loop reads of a table: each route's peer and endpoint and the
// relay endpoint, copied, and each peer's direct-activity cell, shared with the table (the times
// change on every datagram; a copy would always be stale). `refresh` copies again only when the
// table has changed since the last copy (one atomic read when it has not); between refreshes the
// lookups take no lock. One loop (one thread) uses a snapshot.
class RouteSnapshot {
 public:
  struct Hop {
    PeerId peer_id;
    std::optional<Endpoint> endpoint;
    const AtomicInstant* direct_activity = nullptr;  // none while the peer has sent nothing directly
  };

  explicit RouteSnapshot(RoutingTable table) : table_(std::move(table)) {}

  // Brings the copy up to date with the table (the loop calls it once per batch).
  void refresh();
  // The address's route, as `get_endpoint` and `get_peer_id` see it; none without a route.
  const Hop* find(VpnIp vpn_ip) const;
  const std::optional<Endpoint>& relay_endpoint() const { return relay_; }
  // As `RoutingTable::is_direct_active` for the hop's peer.
  bool is_direct_active(const Hop& hop) const;

 private:
  RoutingTable table_;
  std::uint64_t version_ = std::numeric_limits<std::uint64_t>::max();
  std::unordered_map<VpnIp, Hop> hops_;
  std::optional<Endpoint> relay_;
};

}  // namespace vez
