#include "vez/commands/peer_list.hpp"

#include "vez/config/text_forms.hpp"

namespace vez {
namespace {

std::string device_name_of(const std::string& vpn_ip_text, const AppState& state) {
  std::lock_guard guard(state.peer_names->lock);
  const auto& names = state.peer_names->value;
  const auto found = names.find(vpn_ip_text);
  return found == names.end() ? "Unknown Device" : found->second;
}

nlohmann::json list_form(const RouteEntry& route, const AppState& state) {
  const std::string vpn_ip = route.vpn_ip.to_string();
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = route.peer_id.to_string();
  entry["publicKey"] = encode_base64(route.public_key);
  entry["endpoint"] = route.endpoint ? format_socket_address(*route.endpoint) : "Unknown";
  entry["status"] = "Routed";
  entry["vpnIp"] = vpn_ip;
  entry["deviceName"] = device_name_of(vpn_ip, state);
  return entry;
}

}  // namespace

nlohmann::json peer_entry_json(const RouteEntry& route, const AppState& state, const RoutingTable& routing_table) {
  nlohmann::json entry = list_form(route, state);
  entry["isSelf"] = false;
  entry["connectionType"] = routing_table.is_direct_active(route.peer_id) ? "Direct" : "Relay";
  return entry;
}

nlohmann::json peer_list_entry_json(const RouteEntry& route, const AppState& state) { return list_form(route, state); }

std::expected<nlohmann::json, std::string> list_peers(const AppState& state) {
  std::lock_guard guard(state.runtime->lock);
  if (!state.runtime->value) return std::unexpected(std::string("Connection is not active!"));
  nlohmann::json list = nlohmann::json::array();
  for (const RouteEntry& route : state.runtime->value->pipeline.routing_table.list_routes()) {
    list.push_back(peer_list_entry_json(route, state));
  }
  return list;
}

}  // namespace vez
