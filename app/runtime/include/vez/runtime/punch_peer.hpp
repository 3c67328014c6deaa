#pragma once
// The handling of one peer that the network server announced to the signaling session (a joined
// or updated peer, or one element of a full peer list): file_server_peer with the announced
// peers' options. Its device name, its endpoint, its key, its route and the two hole-punching
// datagrams ("NAT keepalive/hole-punch to peer PeerId(..) at UDP <endpoint>"); an entry with an
// empty key or this node's own, an address that does not parse or a key that is not Base64 is
// skipped.
#include <memory>
#include <optional>
#include <string>

#include "vez/async/task.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/routing_table.hpp"
#include "vez/domain/vpn_ip.hpp"
#include "vez/pipeline/send_packet_use_case.hpp"
#include "vez/runtime/file_server_peer.hpp"
#include "vez/signaling/server_peer.hpp"

namespace vez {

// `own_public_key` is the node's key as sent to the server, `own_public_endpoint` the session's
// current public endpoint (none: unknown). Returns the peer's address once the entry was handled
// to the end (both punches sent, whatever their outcome), none for a skipped entry.
Task<std::optional<VpnIp>> punch_peer(ServerPeer peer, std::string own_public_key,
                                      std::optional<Endpoint> own_public_endpoint, RoutingTable routing_table,
                                      std::shared_ptr<PacketEncryptor> encryptor,
                                      std::shared_ptr<const SendPacketUseCase> send_use_case, PeerNames peer_names,
                                      std::optional<VpnIp> own_vpn_ip = {});

}  // namespace vez
