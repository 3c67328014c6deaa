/*
 * Packs the caller's identity, routing table, encryptor and peer names into one PeerFilingSession
 * and files a single peer through file_server_peer under kAnnouncedFiling, passing back its
 * optional VPN address.
 */
#include "vez/runtime/punch_peer.hpp"

#include <utility>

namespace vez {

Task<std::optional<VpnIp>> punch_peer(ServerPeer peer, std::string own_public_key,
                                      std::optional<Endpoint> own_public_endpoint, RoutingTable routing_table,
                                      std::shared_ptr<PacketEncryptor> encryptor,
                                      std::shared_ptr<const SendPacketUseCase> send_use_case, PeerNames peer_names,
                                      std::optional<VpnIp> own_vpn_ip) {
  // Lives in the coroutine frame, so it stays valid across the await below. The sender lambda
  // holds its own shared_ptr, and each call returns that same use case.
  const PeerFilingSession session{.own_public_key = std::move(own_public_key),
                                  .own_public_endpoint = own_public_endpoint,
                                  .own_vpn_ip = own_vpn_ip,
                                  .routing_table = std::move(routing_table),
                                  .packet_encryptor = std::move(encryptor),
                                  .peer_names = std::move(peer_names),
                                  .sender = [send_use_case] { return send_use_case; }};
  co_return co_await file_server_peer(peer, session, kAnnouncedFiling);
}

}  // namespace vez
