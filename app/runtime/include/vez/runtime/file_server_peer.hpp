#pragma once
// Filing a peer that the network server listed into a running session: its device name (in
// `peer_names` and as a host name), its key, its route and the two hole-punching datagrams. Every
// place that learns peers from the server files them here: the join, the signaling session (its
// announced peers and full lists, and the fallback sync), the network-change task and the sync
// command. What differs between them is a named option of PeerFiling, and each place has its set.
//
// The steps, in order (the options say where a place leaves one out or moves it):
//   1. a join entry without string "publicKey", "vpnIp" and "publicEndpoint" is skipped;
//   2. the join files the entry's name here, before anything else is checked;
//   3. an empty "publicKey" skips the entry for the announced peers; the own entry (the key text
//      equal to this node's, as sent to the server) is skipped everywhere;
//   4. "vpnIp" not an IPv4 address or "publicEndpoint" not a socket address: skipped;
//   5. a string "deviceName" is filed in `peer_names` under the "vpnIp" text as received and
//      registered as the peer's host name (the peer_names lock held around the routing table's
//      host-name lock); the network change and the sync count the address as listed from here on;
//   6. the endpoint is chosen by the LAN rule against the own public endpoint;
//   7. the sync gives an empty key no key and no route; a key that is not standard padded Base64
//      ends the entry; the decoded bytes, cut or filled with zeros to 32, are the peer's key;
//   8. the join gives a fresh PeerId and writes the route outright (its table is new); elsewhere
//      the route of the address keeps its PeerId (a new peer gets a new one) and is replaced only
//      when should_update_endpoint allows it; the key is agreed either way (an error is ignored);
//   9. the Info line "{punch line} to peer PeerId(..) at UDP <endpoint>", the punch to the chosen
//      endpoint and one to the broadcast address on its port, each awaited, their results
//      ignored; no punch where the place has no punch line or its sender answers none.
// No lock is held across a send. Malformed entries are skipped without a log line, but an entry
// that cannot be a peer is skipped with one Warn line, "Skipped the server's peer entry {vpnIp}:
// {why}", and the rest of the list is taken: a device name that is not valid text (not UTF-8, or
// with control characters, a lone surrogate among them), the node's own VPN address under another
// key, an address that is not a unicast host address (0.0.0.0, 255.255.255.255, loopback,
// multicast, the network's own or broadcast address) or lies outside the node's network (its /24),
// a key that does not decode to 32 bytes; and in one list, a second entry with an address an
// earlier one had (the first is kept).
//
// A full list removes the routes it left unlisted, but only those not listed since it began (the
// routing table's generation when it was asked for): what an event announced meanwhile stays.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vez/async/task.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/routing_table.hpp"
#include "vez/domain/vpn_ip.hpp"
#include "vez/pipeline/send_packet_use_case.hpp"
#include "vez/signaling/server_peer.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

using PeerNames = SharedCell<std::map<std::string, std::string>>;

// What an empty "publicKey" (missing or not a string, where a missing one is allowed) does.
enum class EmptyKey {
  // The entry is skipped before anything is filed (the announced peers).
  skips_entry,
  // The name is filed and the address listed, but the peer gets no key, no route and no punch
  // (the sync: an all-zero key is worth nothing).
  files_name_only,
  // It decodes to no bytes, so the key is 32 zero bytes, which the key store refuses; the route
  // is written all the same (the join, the network change).
  becomes_zero_key,
};

struct PeerFiling {
  // An entry needs string "publicKey", "vpnIp" and "publicEndpoint"; else a missing member reads
  // as the empty text.
  bool needs_every_member = false;
  // The name of an entry is filed before the own entry is skipped and before its addresses are
  // checked (in `peer_names` under the text even when "vpnIp" does not parse).
  bool name_before_checks = false;
  EmptyKey empty_key = EmptyKey::becomes_zero_key;
  // The address counts as listed once the addresses parse, whatever its key; else only once the
  // entry was filed to the end.
  bool listed_before_key = false;
  // Every peer gets a fresh PeerId and its route outright, without the endpoint policy (a table
  // that starts empty).
  bool fresh_id = false;
  // The words that open the punch's log line; empty: no punch.
  std::string_view punch_line;
};

// The join: the session's first table; its first punches come once the session is stored.
inline constexpr PeerFiling kJoinFiling{.needs_every_member = true,
                                        .name_before_checks = true,
                                        .empty_key = EmptyKey::becomes_zero_key,
                                        .listed_before_key = false,
                                        .fresh_id = true,
                                        .punch_line = {}};
// The signaling session: "peer_joined", "peer_updated", "peers_sync" and the fallback sync.
inline constexpr PeerFiling kAnnouncedFiling{.needs_every_member = false,
                                             .name_before_checks = false,
                                             .empty_key = EmptyKey::skips_entry,
                                             .listed_before_key = false,
                                             .fresh_id = false,
                                             .punch_line = "NAT keepalive/hole-punch"};
// The network-change task's fresh join answer.
inline constexpr PeerFiling kNetworkChangeFiling{.needs_every_member = false,
                                                 .name_before_checks = false,
                                                 .empty_key = EmptyKey::becomes_zero_key,
                                                 .listed_before_key = true,
                                                 .fresh_id = false,
                                                 .punch_line = "Sending NAT keepalive/hole-punch (network change)"};
// The sync command's answer.
inline constexpr PeerFiling kSyncFiling{.needs_every_member = false,
                                        .name_before_checks = false,
                                        .empty_key = EmptyKey::files_name_only,
                                        .listed_before_key = true,
                                        .fresh_id = false,
                                        .punch_line = "Sending NAT keepalive/hole-punch (sync)"};

// The session a peer is filed into, and who this node is there.
struct PeerFilingSession {
  // The node's public key, standard padded Base64 as sent to the server.
  std::string own_public_key;
  // For the LAN rule; none: unknown, every peer is reached at its public endpoint.
  std::optional<Endpoint> own_public_endpoint;
  // The node's own VPN address, whose /24 is the network; none: unknown (not checked).
  std::optional<VpnIp> own_vpn_ip;
  RoutingTable routing_table;
  std::shared_ptr<PacketEncryptor> packet_encryptor;
  PeerNames peer_names;
  // Asked for the punch's send use case once the peer is filed; empty, or an answer of none: no
  // punch.
  std::function<std::shared_ptr<const SendPacketUseCase>()> sender;
};

// Files one peer. The peer's address when it counts as listed (see listed_before_key), none for
// an entry that was skipped before.
Task<std::optional<VpnIp>> file_server_peer(const ServerPeer& peer, const PeerFilingSession& session,
                                            const PeerFiling& filing);

// Why the entry cannot be a peer of this node (see above; a repeated address is the lists' own
// check), none when it can.
std::optional<std::string> unusable_peer_entry(const ServerPeer& peer, const PeerFilingSession& session);

// Removes every route whose address is not in `listed` and that was not listed after the table's
// generation `began_at`.
void drop_unlisted_routes(RoutingTable routing_table, const std::set<VpnIp>& listed, std::uint64_t began_at);

// A full list: every peer filed in order, one after the other, then every route the list did not
// leave listed, and nobody listed since `began_at` (none: since the call), dropped. An empty list
// drops every such route.
Task<void> reconcile_server_peers(const std::vector<ServerPeer>& peers, const PeerFilingSession& session,
                                  const PeerFiling& filing, std::optional<std::uint64_t> began_at = {});

// The join's list: every peer filed in order (the unusable ones skipped as above).
Task<void> file_server_peers(const std::vector<ServerPeer>& peers, const PeerFilingSession& session,
                             const PeerFiling& filing);

}  // namespace vez
