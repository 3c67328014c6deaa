#include "vez/runtime/reconcile_peers.hpp"

#include <set>
#include <utility>

namespace vez {

Task<void> reconcile_peers(nlohmann::json peers, std::string own_public_key, std::string own_public_endpoint,
                           SessionParts parts, PeerNames peer_names) {
  std::set<VpnIp> seen_addresses;
  if (peers.is_array()) {
    for (nlohmann::json& peer : peers) {
      const std::optional<VpnIp> reported =
          co_await punch_peer(std::move(peer), own_public_key, own_public_endpoint, parts.routing_table,
                              parts.packet_encryptor, parts.send_use_case, peer_names);
      if (reported) seen_addresses.insert(*reported);
    }
  }
  for (const RouteEntry& route : parts.routing_table.list_routes()) {
    if (!seen_addresses.contains(route.vpn_ip)) parts.routing_table.remove_route(route.vpn_ip);
  }
}

}  // namespace vez
