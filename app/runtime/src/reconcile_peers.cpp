/*
 * Builds the same kind of PeerFilingSession that punch_peer builds for one peer, but runs a whole
 * list through reconcile_server_peers, handing on the caller's optional began_at unchanged.
 */
#include "vez/runtime/reconcile_peers.hpp"

#include <utility>

namespace vez {

Task<void> reconcile_peers(std::vector<ServerPeer> peers, std::string own_public_key,
                           std::optional<Endpoint> own_public_endpoint, SessionParts parts, PeerNames peer_names,
                           std::optional<VpnIp> own_vpn_ip, std::optional<std::uint64_t> began_at) {
  // The routing table, encryptor and send use case are copied out of parts, while the key and
  // names are moved in. The frame owns both peers and session until the reconciliation finishes.
  const PeerFilingSession session{.own_public_key = std::move(own_public_key),
                                  .own_public_endpoint = own_public_endpoint,
                                  .own_vpn_ip = own_vpn_ip,
                                  .routing_table = parts.routing_table,
                                  .packet_encryptor = parts.packet_encryptor,
                                  .peer_names = std::move(peer_names),
                                  .sender = [send_use_case = parts.send_use_case] { return send_use_case; }};
  co_await reconcile_server_peers(peers, session, kAnnouncedFiling, began_at);
}

}  // namespace vez
