#pragma once
// Peers as the web interface receives them: the PeerEntry record and its JSON form, an object
// whose keys go out sorted by name; every value is a string but "isSelf". The sync form (for
// sync_peers) carries "connectionType" ("Direct" while a datagram came directly from the peer
// within the last 30 seconds, else "Relay") and "isSelf" (false); the list form (for list_peers)
// has neither. The self entry that sync_peers appends has both ("Local", true).
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "vez/domain/routing_table.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

// Fields in the order of their keys.
struct PeerEntry {
  std::optional<std::string> connection_type;  // "connectionType": sync form and self entry only
  std::string device_name;                     // "deviceName"
  std::string endpoint;                        // "endpoint"
  std::string id;                              // "id"
  std::optional<bool> is_self;                 // "isSelf": sync form and self entry only
  std::string public_key;                      // "publicKey"
  std::string status;                          // "status"
  std::string vpn_ip;                          // "vpnIp"
};

// The entry's JSON form; members that the entry does not have are left out.
nlohmann::json peer_entry_to_json(const PeerEntry& entry);

// Takes the peer_names lock briefly.
nlohmann::json peer_entry_json(const RouteEntry& route, const AppState& state, const RoutingTable& routing_table);
nlohmann::json peer_list_entry_json(const RouteEntry& route, const AppState& state);

// The routes of the running connection in list form, in the table's order; "Connection is not
// active!" without one. Holds the runtime lock for the whole listing (then peer_names, then the
// table's own locks).
std::expected<nlohmann::json, std::string> list_peers(const AppState& state);

}  // namespace vez
