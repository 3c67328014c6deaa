#pragma once
// One peer as the network server lists it, wherever it lists one: an element of "peers" in the
// answer to a join or a sync, the peer of a "peer_joined" or "peer_updated" event, an element of
// a "peers_sync" event. Read once, here; whoever files the peer works with the record.
//
// A member that is missing or not a JSON string is absent, and a value that is not an object has
// no members. The texts stay as the server sent them: a peer's name is filed under its "vpnIp"
// text as received, and the own entry is recognised by its "publicKey" text. The addresses are
// parsed once, strictly; a text that does not parse leaves its parsed value absent.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "vez/domain/endpoint.hpp"
#include "vez/domain/vpn_ip.hpp"

namespace vez {

struct ServerPeer {
  std::optional<std::string> public_key;        // X25519 public key, standard padded Base64
  std::optional<std::string> vpn_ip;            // dotted quad
  std::optional<std::string> public_endpoint;   // address:port as the server saw it
  std::optional<std::string> private_endpoint;  // address:port in the peer's own network
  std::optional<std::string> device_name;

  // The texts above as values.
  std::optional<VpnIp> parsed_vpn_ip;
  std::optional<Endpoint> parsed_public_endpoint;
  std::optional<Endpoint> parsed_private_endpoint;
};

ServerPeer read_server_peer(const nlohmann::json& element);

// Every element of an array, in order (an element that is not an object reads with every member
// absent); nothing for a value that is not an array.
std::vector<ServerPeer> read_server_peers(const nlohmann::json& array);

}  // namespace vez
