/*
 * Keeps the routes of the private network, indexed by address and by peer, together with host
 * names, a relay endpoint and the last direct activity of peers. Each part has its own lock; where
 * two are held, route_map is taken before hostnames. A generation counter tells remove_unlisted
 * which routes are newer than a listing. RouteSnapshot holds a private copy for lookups without
 * the table's locks, and refresh renews it only when the shared version counter has moved.
 */
#include "vez/domain/routing_table.hpp"

#include <algorithm>
#include <mutex>

#include "vez/domain/normalize_hostname.hpp"

namespace vez {

// A null clock selects the shared steady clock.
RoutingTable::RoutingTable(std::shared_ptr<const MonotonicClock> clock)
    : parts_(std::make_shared<Parts>()), clock_(clock ? std::move(clock) : steady_monotonic_clock()) {}

// The caller must hold the route_map lock. Under a shared lock, `each` may only use the fields
// with load and store; changing the endpoint needs the exclusive lock. `each` must not add or
// remove routes, as the address list is being walked. at() throws if by_peer names an address that
// by_address lacks, so both maps must change together.
template <typename Each>
void RoutingTable::for_each_route_of(Routes& routes, const PeerId& peer_id, Each each) {
  const auto addresses = routes.by_peer.find(peer_id);
  if (addresses == routes.by_peer.end()) return;
  for (const VpnIp& vpn_ip : addresses->second) each(routes.by_address.at(vpn_ip));
}

// Takes the address out of both maps; the caller must hold route_map exclusively. An unknown
// address changes nothing. A peer's entry goes with its last address, so no empty list stays
// behind.
void RoutingTable::erase_route(Routes& routes, VpnIp vpn_ip) {
  const auto old = routes.by_address.find(vpn_ip);
  if (old == routes.by_address.end()) return;
  const auto addresses = routes.by_peer.find(old->second.peer_id);
  if (addresses != routes.by_peer.end()) {
    std::erase(addresses->second, vpn_ip);
    if (addresses->second.empty()) routes.by_peer.erase(addresses);
  }
  // This comes last because the peer's id was read through `old`.
  routes.by_address.erase(old);
}

void RoutingTable::add_route(VpnIp vpn_ip, const PeerId& peer_id, std::span<const std::uint8_t> public_key,
                             std::optional<Endpoint> endpoint) {
  // The key is copied before the lock is taken, which keeps this allocation out of the locked
  // section.
  std::vector<std::uint8_t> key(public_key.begin(), public_key.end());
  std::unique_lock lock(parts_->route_map.lock);
  Routes& routes = parts_->route_map.value;
  erase_route(routes, vpn_ip);
  const auto added = routes.by_address.try_emplace(vpn_ip, peer_id, std::move(key), std::move(endpoint)).first;
  added->second.listed_at.store(clock_->now());
  // fetch_add returns the value before the addition, so + 1 gives the new one: a counter at 7
  // becomes 8, and the route gets 8.
  added->second.generation.store(parts_->generation.fetch_add(1) + 1);
  routes.by_peer[peer_id].push_back(vpn_ip);
  // Pairs with the acquire load in RouteSnapshot::refresh.
  parts_->version.fetch_add(1, std::memory_order_release);
}

void RoutingTable::remove_route(VpnIp vpn_ip) {
  // Lock order: route_map, then hostnames.
  std::unique_lock lock(parts_->route_map.lock);
  erase_route(parts_->route_map.value, vpn_ip);
  parts_->version.fetch_add(1, std::memory_order_release);
  std::unique_lock names(parts_->hostnames.lock);
  // Several names may point to one address, so the whole map is searched.
  std::erase_if(parts_->hostnames.value, [&](const auto& entry) { return entry.second == vpn_ip; });
}

// A name that is already known moves to the new address. A name that normalises to nothing is
// ignored. No route needs to exist for the address.
void RoutingTable::register_hostname(VpnIp vpn_ip, std::string_view name) {
  std::string normalised = normalize_hostname(name);
  if (normalised.empty()) return;
  std::unique_lock lock(parts_->hostnames.lock);
  parts_->hostnames.value.insert_or_assign(std::move(normalised), vpn_ip);
}

std::optional<VpnIp> RoutingTable::resolve_hostname(std::string_view name) const {
  // Normalised as at registration, so "My PC" finds "my-pc".
  const std::string normalised = normalize_hostname(name);
  std::shared_lock lock(parts_->hostnames.lock);
  const auto it = parts_->hostnames.value.find(normalised);
  if (it == parts_->hostnames.value.end()) return std::nullopt;
  return it->second;
}

// An empty result means either no route or a route without an endpoint.
std::optional<Endpoint> RoutingTable::get_endpoint(VpnIp vpn_ip) const {
  std::shared_lock lock(parts_->route_map.lock);
  const auto it = parts_->route_map.value.by_address.find(vpn_ip);
  if (it == parts_->route_map.value.by_address.end()) return std::nullopt;
  return it->second.endpoint;
}

std::optional<PeerId> RoutingTable::get_peer_id(VpnIp vpn_ip) const {
  std::shared_lock lock(parts_->route_map.lock);
  const auto it = parts_->route_map.value.by_address.find(vpn_ip);
  if (it == parts_->route_map.value.by_address.end()) return std::nullopt;
  return it->second.peer_id;
}

// Records that the peer was heard from `endpoint` and moves its routes there, unless a route's
// current endpoint was heard too recently. A shared lock is enough while no endpoint changes;
// otherwise the work is done again under the exclusive lock. A peer without routes changes
// nothing.
void RoutingTable::update_endpoint(const PeerId& peer_id, const Endpoint& endpoint) {
  const MonotonicInstant now = clock_->now();
  // Whether the route's endpoint is another one, still talking: then it stays.
  const auto held_elsewhere = [&](const Route& route) {
    if (!route.endpoint || *route.endpoint == endpoint) return false;
    // An endpoint that was set but never heard from doesn't hold the route, so the first one heard
    // replaces it at once.
    const std::optional<MonotonicInstant> heard = route.endpoint_heard.load();
    // Another thread may have stored a time later than `now`; that counts as still talking and
    // avoids a negative difference.
    return heard && (*heard >= now || now - *heard < kEndpointTakeoverSilence);
  };
  {
    // The common case, a datagram from where the peer was heard before: only the times change.
    std::shared_lock lock(parts_->route_map.lock);
    bool moves = false;
    for_each_route_of(parts_->route_map.value, peer_id, [&](Route& route) {
      moves = moves || (route.endpoint != endpoint && !held_elsewhere(route));
    });
    if (!moves) {
      for_each_route_of(parts_->route_map.value, peer_id, [&](Route& route) {
        // A route held by another endpoint still gets last_seen, as the peer is alive;
        // endpoint_heard must stay, or the held endpoint would seem to be still talking.
        route.last_seen.store(now);
        if (route.endpoint == endpoint) route.endpoint_heard.store(now);
      });
      return;
    }
  }
  // The shared lock was released before this one is taken, so routes may have changed in between;
  // held_elsewhere is therefore asked again for each route.
  std::unique_lock lock(parts_->route_map.lock);
  for_each_route_of(parts_->route_map.value, peer_id, [&](Route& route) {
    route.last_seen.store(now);
    if (held_elsewhere(route)) return;
    route.endpoint = endpoint;
    route.endpoint_heard.store(now);
  });
  parts_->version.fetch_add(1, std::memory_order_release);
}

// Marks the peer as seen without touching endpoints or their heard times, so it doesn't prolong an
// endpoint's hold.
void RoutingTable::touch_peer(const PeerId& peer_id) {
  const MonotonicInstant now = clock_->now();
  std::shared_lock lock(parts_->route_map.lock);
  for_each_route_of(parts_->route_map.value, peer_id, [&](Route& route) { route.last_seen.store(now); });
}

std::optional<MonotonicInstant> RoutingTable::get_last_seen(VpnIp vpn_ip) const {
  std::shared_lock lock(parts_->route_map.lock);
  const auto it = parts_->route_map.value.by_address.find(vpn_ip);
  if (it == parts_->route_map.value.by_address.end()) return std::nullopt;
  return it->second.last_seen.load();
}

void RoutingTable::mark_listed(VpnIp vpn_ip) {
  const MonotonicInstant now = clock_->now();
  std::shared_lock lock(parts_->route_map.lock);
  const auto it = parts_->route_map.value.by_address.find(vpn_ip);
  if (it == parts_->route_map.value.by_address.end()) return;
  it->second.listed_at.store(now);
  // The new generation keeps the route from a remove_unlisted whose began_at was read earlier.
  it->second.generation.store(parts_->generation.fetch_add(1) + 1);
}

// Read this before gathering a listing. Passed as began_at, it lets remove_unlisted spare the
// routes added or marked afterwards.
std::uint64_t RoutingTable::generation() const { return parts_->generation.load(); }

// Removes routes that are absent from `listed` and no newer than the listing, with their host
// names, and returns their addresses. With began_at 7, an unlisted route of generation 7 goes and
// one of generation 8 stays.
std::vector<VpnIp> RoutingTable::remove_unlisted(const std::set<VpnIp>& listed, std::uint64_t began_at) {
  std::vector<VpnIp> removed;
  // Lock order: route_map, then hostnames.
  std::unique_lock lock(parts_->route_map.lock);
  Routes& routes = parts_->route_map.value;
  for (const auto& [vpn_ip, route] : routes.by_address) {
    if (!listed.contains(vpn_ip) && route.generation.load() <= began_at) removed.push_back(vpn_ip);
  }
  // A separate pass, because erasing inside the loop above would invalidate its iterator.
  for (const VpnIp vpn_ip : removed) erase_route(routes, vpn_ip);
  if (removed.empty()) return removed;
  std::unique_lock names(parts_->hostnames.lock);
  std::erase_if(parts_->hostnames.value, [&](const auto& entry) {
    return std::ranges::find(removed, entry.second) != removed.end();
  });
  return removed;
}

std::optional<MonotonicInstant> RoutingTable::get_listed_at(VpnIp vpn_ip) const {
  std::shared_lock lock(parts_->route_map.lock);
  const auto it = parts_->route_map.value.by_address.find(vpn_ip);
  if (it == parts_->route_map.value.by_address.end()) return std::nullopt;
  return it->second.listed_at.load();
}

// The entries are copies, so the caller can use them without a lock while the table changes.
std::vector<RouteEntry> RoutingTable::list_routes() const {
  std::shared_lock lock(parts_->route_map.lock);
  std::vector<RouteEntry> entries;
  entries.reserve(parts_->route_map.value.by_address.size());
  for (const auto& [vpn_ip, route] : parts_->route_map.value.by_address) {
    entries.push_back(RouteEntry{vpn_ip, route.peer_id, route.public_key, route.endpoint});
  }
  return entries;
}

// An empty optional clears the relay.
void RoutingTable::set_relay_endpoint(std::optional<Endpoint> endpoint) {
  std::unique_lock lock(parts_->relay_endpoint.lock);
  parts_->relay_endpoint.value = std::move(endpoint);
  parts_->version.fetch_add(1, std::memory_order_release);
}

std::optional<Endpoint> RoutingTable::get_relay_endpoint() const {
  std::shared_lock lock(parts_->relay_endpoint.lock);
  return parts_->relay_endpoint.value;
}

// A known peer only needs a new time in its existing cell, so a shared lock will do and the
// version stays: snapshots read that same cell.
void RoutingTable::record_direct_activity(const PeerId& peer_id) {
  const MonotonicInstant now = clock_->now();
  {
    std::shared_lock lock(parts_->peer_activity.lock);
    if (const auto it = parts_->peer_activity.value.find(peer_id); it != parts_->peer_activity.value.end()) {
      it->second.store(now);
      return;
    }
  }
  std::unique_lock lock(parts_->peer_activity.lock);
  // Another thread may have added the peer between the two locks; operator[] then finds its cell
  // instead of making a second one. The version rises so that snapshots pick up the new cell.
  parts_->peer_activity.value[peer_id].store(now);
  parts_->version.fetch_add(1, std::memory_order_release);
}

namespace {

// True while `last` is less than 30 whole seconds before `now` (or after it).
bool active_at(std::optional<MonotonicInstant> last, MonotonicInstant now) {
  if (!last) return false;
  if (*last >= now) return true;
  // Whole seconds, rounded down: 29.999 s is still active, 30.000 s is not.
  return std::chrono::floor<std::chrono::seconds>(now - *last) < RoutingTable::kDirectActivityWindow;
}

}  // namespace

bool RoutingTable::is_direct_active(const PeerId& peer_id) const {
  std::optional<MonotonicInstant> last;
  {
    std::shared_lock lock(parts_->peer_activity.lock);
    const auto it = parts_->peer_activity.value.find(peer_id);
    if (it != parts_->peer_activity.value.end()) last = it->second.load();
  }
  if (!last) return false;
  // The clock is read after the lock is released; `last` is a copy by then.
  return active_at(last, clock_->now());
}

// Copies the table's routes and relay if its version has changed, and otherwise costs one atomic
// load. hops_ and relay_ have no lock of their own, so this must not run while another thread uses
// the same snapshot.
void RouteSnapshot::refresh() {
  RoutingTable::Parts& parts = *table_.parts_;
  const std::uint64_t version = parts.version.load(std::memory_order_acquire);
  if (version == version_) return;
  // Each part is copied under its own lock, one after the other; a change meanwhile raised the
  // version again, and the next refresh copies once more.
  hops_.clear();
  {
    std::shared_lock lock(parts.route_map.lock);
    for (const auto& [vpn_ip, route] : parts.route_map.value.by_address) {
      hops_.emplace(vpn_ip, Hop{route.peer_id, route.endpoint, nullptr});
    }
  }
  {
    // The cells stay where they are: the table never removes a peer's activity.
    std::shared_lock lock(parts.peer_activity.lock);
    // This walks the snapshot's own hops, so route_map need not be locked. A peer without recorded
    // activity keeps the null pointer, which is_direct_active takes as inactive.
    for (auto& [vpn_ip, hop] : hops_) {
      const auto activity = parts.peer_activity.value.find(hop.peer_id);
      if (activity != parts.peer_activity.value.end()) hop.direct_activity = &activity->second;
    }
  }
  {
    std::shared_lock lock(parts.relay_endpoint.lock);
    relay_ = parts.relay_endpoint.value;
  }
  // Stores the version read before copying. Loading it again here could mark a change made during
  // the copy as already seen.
  version_ = version;
}

// Null for an unknown address. The pointer leads into hops_ and is invalid once a refresh copies
// again.
const RouteSnapshot::Hop* RouteSnapshot::find(VpnIp vpn_ip) const {
  const auto it = hops_.find(vpn_ip);
  return it == hops_.end() ? nullptr : &it->second;
}

bool RouteSnapshot::is_direct_active(const Hop& hop) const {
  if (hop.direct_activity == nullptr) return false;
  // Reads the table's live cell, so activity recorded since the last refresh counts without
  // another copy.
  const auto last = hop.direct_activity->load();
  if (!last) return false;
  return active_at(last, table_.clock()->now());
}

}  // namespace vez
