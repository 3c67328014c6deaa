#pragma once
// Peers as the web interface receives them. An entry is a JSON object whose keys go out sorted by
// name; every value is a string but "isSelf". The sync form (for sync_peers) carries
// "connectionType" ("Direct" while a datagram came directly from the peer within the last 30
// seconds, else "Relay") and "isSelf" (false); the list form (for list_peers) has neither.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "vez/domain/routing_table.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

// Takes the peer_names lock briefly.
nlohmann::json peer_entry_json(const RouteEntry& route, const AppState& state, const RoutingTable& routing_table);
nlohmann::json peer_list_entry_json(const RouteEntry& route, const AppState& state);

// The routes of the running connection in list form, in the table's order; "Connection is not
// active!" without one. Holds the runtime lock for the whole listing (then peer_names, then the
// table's own locks).
std::expected<nlohmann::json, std::string> list_peers(const AppState& state);

}  // namespace vez
