/*
 * Turns routes into the peer records the page shows. list_form fills the fields both forms share;
 * the sync form then sets the two optional members, while the list form leaves them empty, which
 * keeps those keys out of the JSON. list_peers walks the session's table under the runtime lock
 * and takes the peer_names lock anew for each route.
 */
#include "vez/commands/peer_list.hpp"

#include "vez/commands/command_surface.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"

namespace vez {
namespace {

std::string device_name_of(const std::string& vpn_ip_text, const AppState& state) {
  std::lock_guard guard(state.peer_names->lock);
  const auto& names = state.peer_names->value;
  // Names are keyed by the address as text, so an entry is found only if it was stored in the form
  // to_string gives. The result is copied out while the guard still holds.
  const auto found = names.find(vpn_ip_text);
  return found == names.end() ? "Unknown Device" : found->second;
}

PeerEntry list_form(const RouteEntry& route, const AppState& state) {
  std::string vpn_ip = route.vpn_ip.to_string();
  PeerEntry entry;
  entry.id = route.peer_id.to_string();
  entry.public_key = encode_base64(route.public_key);
  entry.endpoint = route.endpoint ? format_socket_address(*route.endpoint) : "Unknown";
  entry.status = "Routed";
  entry.device_name = device_name_of(vpn_ip, state);
  // Moved last because the name lookup above still reads it.
  entry.vpn_ip = std::move(vpn_ip);
  return entry;
}

}  // namespace

nlohmann::json peer_entry_to_json(const PeerEntry& entry) {
  nlohmann::json json = nlohmann::json::object();  // a map: the keys go out sorted
  if (entry.connection_type) json["connectionType"] = *entry.connection_type;
  json["deviceName"] = entry.device_name;
  json["endpoint"] = entry.endpoint;
  json["id"] = entry.id;
  if (entry.is_self) json["isSelf"] = *entry.is_self;
  json["publicKey"] = entry.public_key;
  json["status"] = entry.status;
  json["vpnIp"] = entry.vpn_ip;
  return json;
}

nlohmann::json peer_entry_json(const RouteEntry& route, const AppState& state, const RoutingTable& routing_table) {
  PeerEntry entry = list_form(route, state);
  entry.is_self = false;
  entry.connection_type = routing_table.is_direct_active(route.peer_id) ? "Direct" : "Relay";
  return peer_entry_to_json(entry);
}

nlohmann::json peer_list_entry_json(const RouteEntry& route, const AppState& state) {
  return peer_entry_to_json(list_form(route, state));
}

std::expected<nlohmann::json, std::string> list_peers(const AppState& state) {
  // Keeps the session in its cell while its routes are read.
  std::lock_guard guard(state.runtime->lock);
  if (!state.runtime->value) return std::unexpected(std::string(kNotActiveSentence));
  nlohmann::json list = nlohmann::json::array();
  for (const RouteEntry& route : state.runtime->value->pipeline.routing_table.list_routes()) {
    list.push_back(peer_list_entry_json(route, state));
  }
  return list;
}

}  // namespace vez
