/*
 * Reads peer entries from the server's JSON, keeping each address both as the text received and in
 * parsed form. Nothing is rejected here: a missing or malformed member just stays empty, and the
 * user of the entry decides whether enough is there.
 */
#include "vez/signaling/server_peer.hpp"

#include "vez/domain/endpoint.hpp"
#include "vez/signaling/server_json.hpp"

namespace vez {
namespace {

std::optional<Endpoint> endpoint_of(const std::optional<std::string>& text) {
  return text ? parse_socket_address(*text) : std::nullopt;
}

}  // namespace

ServerPeer read_server_peer(const nlohmann::json& element) {
  ServerPeer peer{
      .public_key = string_member(element, "publicKey"),
      .vpn_ip = string_member(element, "vpnIp"),
      .public_endpoint = string_member(element, "publicEndpoint"),
      .private_endpoint = string_member(element, "privateEndpoint"),
      .device_name = string_member(element, "deviceName"),
      .parsed_vpn_ip = std::nullopt,
      .parsed_public_endpoint = std::nullopt,
      .parsed_private_endpoint = std::nullopt,
  };
  // A text that is present beside an empty parsed value means the server sent something that is no
  // address.
  if (peer.vpn_ip) peer.parsed_vpn_ip = VpnIp::parse(*peer.vpn_ip);
  peer.parsed_public_endpoint = endpoint_of(peer.public_endpoint);
  peer.parsed_private_endpoint = endpoint_of(peer.private_endpoint);
  return peer;
}

std::vector<ServerPeer> read_server_peers(const nlohmann::json& array) {
  std::vector<ServerPeer> peers;
  if (!array.is_array()) return peers;
  peers.reserve(array.size());
  // An element that is no object still yields an entry, with every member empty, so the result has
  // the array's length and order.
  for (const auto& element : array) peers.push_back(read_server_peer(element));
  return peers;
}

}  // namespace vez
