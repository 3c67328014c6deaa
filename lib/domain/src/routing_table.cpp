#include "vez/domain/routing_table.hpp"

#include <mutex>

#include "vez/domain/normalize_hostname.hpp"

namespace vez {

RoutingTable::RoutingTable(std::shared_ptr<const MonotonicClock> clock)
    : parts_(std::make_shared<Parts>()),
      clock_(clock ? std::move(clock) : steady_monotonic_clock()) {}

void RoutingTable::add_route(VpnIp vpn_ip, const PeerId& peer_id, std::span<const std::uint8_t> public_key,
                             std::optional<Endpoint> endpoint) {
  Route route{peer_id, {public_key.begin(), public_key.end()}, std::move(endpoint), std::nullopt};
  std::unique_lock lock(parts_->route_map.lock);
  parts_->route_map.value.insert_or_assign(vpn_ip, std::move(route));
}

void RoutingTable::remove_route(VpnIp vpn_ip) {
  // Lock order: route_map, then hostnames.
  std::unique_lock routes(parts_->route_map.lock);
  parts_->route_map.value.erase(vpn_ip);
  std::unique_lock names(parts_->hostnames.lock);
  std::erase_if(parts_->hostnames.value, [&](const auto& entry) { return entry.second == vpn_ip; });
}

void RoutingTable::register_hostname(VpnIp vpn_ip, std::string_view name) {
  std::string normalised = normalize_hostname(name);
  if (normalised.empty()) return;
  std::unique_lock lock(parts_->hostnames.lock);
  parts_->hostnames.value.insert_or_assign(std::move(normalised), vpn_ip);
}

std::optional<VpnIp> RoutingTable::resolve_hostname(std::string_view name) const {
  const std::string normalised = normalize_hostname(name);
  std::shared_lock lock(parts_->hostnames.lock);
  const auto it = parts_->hostnames.value.find(normalised);
  if (it == parts_->hostnames.value.end()) return std::nullopt;
  return it->second;
}

std::optional<Endpoint> RoutingTable::get_endpoint(VpnIp vpn_ip) const {
  std::shared_lock lock(parts_->route_map.lock);
  const auto it = parts_->route_map.value.find(vpn_ip);
  if (it == parts_->route_map.value.end()) return std::nullopt;
  return it->second.endpoint;
}

std::optional<PeerId> RoutingTable::get_peer_id(VpnIp vpn_ip) const {
  std::shared_lock lock(parts_->route_map.lock);
  const auto it = parts_->route_map.value.find(vpn_ip);
  if (it == parts_->route_map.value.end()) return std::nullopt;
  return it->second.peer_id;
}

void RoutingTable::update_endpoint(const PeerId& peer_id, const Endpoint& endpoint) {
  const MonotonicInstant now = clock_->now();
  std::unique_lock lock(parts_->route_map.lock);
  for (auto& [vpn_ip, route] : parts_->route_map.value) {
    if (route.peer_id != peer_id) continue;
    route.endpoint = endpoint;
    route.last_seen = now;
  }
}

void RoutingTable::touch_peer(const PeerId& peer_id) {
  const MonotonicInstant now = clock_->now();
  std::unique_lock lock(parts_->route_map.lock);
  for (auto& [vpn_ip, route] : parts_->route_map.value) {
    if (route.peer_id == peer_id) route.last_seen = now;
  }
}

std::optional<MonotonicInstant> RoutingTable::get_last_seen(VpnIp vpn_ip) const {
  std::shared_lock lock(parts_->route_map.lock);
  const auto it = parts_->route_map.value.find(vpn_ip);
  if (it == parts_->route_map.value.end()) return std::nullopt;
  return it->second.last_seen;
}

std::vector<RouteEntry> RoutingTable::list_routes() const {
  std::shared_lock lock(parts_->route_map.lock);
  std::vector<RouteEntry> entries;
  entries.reserve(parts_->route_map.value.size());
  for (const auto& [vpn_ip, route] : parts_->route_map.value) {
    entries.push_back(RouteEntry{vpn_ip, route.peer_id, route.public_key, route.endpoint});
  }
  return entries;
}

void RoutingTable::set_relay_endpoint(std::optional<Endpoint> endpoint) {
  std::unique_lock lock(parts_->relay_endpoint.lock);
  parts_->relay_endpoint.value = std::move(endpoint);
}

std::optional<Endpoint> RoutingTable::get_relay_endpoint() const {
  std::shared_lock lock(parts_->relay_endpoint.lock);
  return parts_->relay_endpoint.value;
}

void RoutingTable::record_direct_activity(const PeerId& peer_id) {
  const MonotonicInstant now = clock_->now();
  std::unique_lock lock(parts_->peer_activity.lock);
  parts_->peer_activity.value.insert_or_assign(peer_id, now);
}

bool RoutingTable::is_direct_active(const PeerId& peer_id) const {
  std::optional<MonotonicInstant> last;
  {
    std::shared_lock lock(parts_->peer_activity.lock);
    const auto it = parts_->peer_activity.value.find(peer_id);
    if (it != parts_->peer_activity.value.end()) last = it->second;
  }
  if (!last) return false;
  const MonotonicInstant now = clock_->now();
  if (*last >= now) return true;
  // Whole seconds, rounded down: 29.999 s is still active, 30.000 s is not.
  return std::chrono::floor<std::chrono::seconds>(now - *last) < kDirectActivityWindow;
}

}  // namespace vez
