#pragma once
// Applying a full peer list of the network server (a "peers_sync" event, or the answer of the
// HTTP fallback sync) to a session: every element goes through punch_peer in array order, one
// after the other, and then every route whose address punch_peer did not report is removed. An
// empty list therefore removes every route, and a listed peer that punch_peer skips (its own key,
// an address or endpoint that does not parse, a key that is not Base64) loses its route.
#include <nlohmann/json.hpp>

#include <string>

#include "vez/async/task.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/runtime/punch_peer.hpp"

namespace vez {

// `peers` must be a JSON array; `own_public_key` is the node's key as sent to the server and
// `own_public_endpoint` the session's current public endpoint text (for the LAN rule).
Task<void> reconcile_peers(nlohmann::json peers, std::string own_public_key, std::string own_public_endpoint,
                           SessionParts parts, PeerNames peer_names);

}  // namespace vez
