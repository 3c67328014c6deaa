#pragma once
// The relay a session sends through when a peer is not reachable directly: the node's own choice
// at join, and the rule that decides whether the relay the server offers may replace it.
#include <optional>
#include <string>

#include "vez/async/task.hpp"
#include "vez/domain/routing_table.hpp"

namespace vez {

// The join's relay choice, made before the join request. A setting that reads "disabled", "none"
// or nothing once trimmed and lower-cased switches the relay off ("UDP relay server is explicitly
// disabled."). Otherwise the setting, exactly as stored, is resolved ("Resolved custom UDP relay
// endpoint: {}"); when it does not resolve, or there is no setting, the default relay is
// ("Resolved default UDP relay endpoint: {}"). Sets the table's relay endpoint or leaves it empty;
// never fails.
Task<void> choose_relay_endpoint(std::optional<std::string> relay_setting, RoutingTable routing_table);

// Whether the server's "udpRelayEndpoint" may be taken: only when the node has no relay setting
// at all. Any present setting (an address, or a word that switches the relay off) keeps the
// node's own choice.
bool server_relay_rule(const std::optional<std::string>& relay_setting);

}  // namespace vez
