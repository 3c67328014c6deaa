#pragma once
// The handling of one peer that the network server announced to the signaling session (a joined
// or updated peer, or one element of a full peer list): its device name, its endpoint, its key,
// its route and the two hole-punching datagrams.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vez/async/task.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/domain/routing_table.hpp"
#include "vez/domain/vpn_ip.hpp"
#include "vez/pipeline/send_packet_use_case.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

using PeerNames = SharedCell<std::map<std::string, std::string>>;

// Files an announced peer: the address's route keeps its PeerId (a new one otherwise), the key is
// agreed (a refusal is ignored), and the route is written with `chosen` when the endpoint policy
// allows it. The peer's id.
PeerId file_announced_peer(RoutingTable& routing_table, PacketEncryptor& encryptor, VpnIp vpn_ip,
                           std::span<const std::uint8_t> key, const Endpoint& chosen);

// `peer` is a peer entry as the server sends it; each of "publicKey", "vpnIp", "publicEndpoint"
// and "privateEndpoint" reads as the empty text when it is missing or not a string. In order:
//   1. an empty "publicKey", or this node's own (`own_public_key`, Base64 as sent to the server):
//      none, nothing changed;
//   2. "vpnIp" not an IPv4 address or "publicEndpoint" not a socket address: none;
//   3. a string "deviceName" is filed in `peer_names` under the "vpnIp" text as received and
//      registered as the peer's host name (the peer_names lock held around the routing table's
//      host-name lock);
//   4. the endpoint is chosen by the LAN rule against `own_public_endpoint` (a text that does not
//      parse counts as unknown);
//   5. "publicKey" that is not standard padded Base64: none (the name of step 3 stays); the
//      decoded bytes, cut or filled with zeros to 32, are the peer's key;
//   6. the route of the address keeps its PeerId (a new peer gets a new one), the key is agreed
//      on `encryptor` (an error is ignored), and the route is replaced only when
//      should_update_endpoint allows it;
//   7. the Info line "NAT keepalive/hole-punch to peer PeerId(..) at UDP <endpoint>", then the
//      punch to the chosen endpoint and one to the broadcast address on its port, each awaited,
//      their results ignored.
// Returns the peer's address once the entry was handled to the end (both punches sent, whatever
// their outcome), none for a skipped entry. No lock is held across a send.
Task<std::optional<VpnIp>> punch_peer(nlohmann::json peer, std::string own_public_key, std::string own_public_endpoint,
                                      RoutingTable routing_table, std::shared_ptr<PacketEncryptor> encryptor,
                                      std::shared_ptr<const SendPacketUseCase> send_use_case, PeerNames peer_names);

}  // namespace vez
