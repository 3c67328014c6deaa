#pragma once
// Applying a full peer list of the network server (a "peers_sync" event, or the answer of the
// HTTP fallback sync) to a session: every element goes through punch_peer in list order, one
// after the other, and then every route whose address punch_peer did not report is removed. An
// empty list therefore removes every route, and a listed peer that punch_peer skips (its own key,
// an address or endpoint that does not parse, a key that is not Base64) loses its route, unless
// an event listed it after the list began (`began_at`, the routing table's generation when the
// list was asked for; none: when reconcile_peers starts).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vez/async/task.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/runtime/punch_peer.hpp"

namespace vez {

// `own_public_key` is the node's key as sent to the server and `own_public_endpoint` the
// session's current public endpoint (for the LAN rule; none: unknown).
Task<void> reconcile_peers(std::vector<ServerPeer> peers, std::string own_public_key,
                           std::optional<Endpoint> own_public_endpoint, SessionParts parts, PeerNames peer_names,
                           std::optional<VpnIp> own_vpn_ip = {}, std::optional<std::uint64_t> began_at = {});

}  // namespace vez
