#pragma once
// The node's persisted record: its identity, the last network, the server and relay addresses,
// the device name, the packet size, the two start-up flags and the peers last known.
// Field order is the stored order of the JSON keys (see config_json.hpp).
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vez/domain/peer_id.hpp"
#include "vez/domain/vpn_ip.hpp"

namespace vez {

// One stored peer.
struct RouteConfig {
  VpnIp vpn_ip;
  PeerId peer_id;
  std::vector<std::uint8_t> pub_key;  // the peer's X25519 public key
  std::optional<boost::asio::ip::udp::endpoint> endpoint;

  friend bool operator==(const RouteConfig&, const RouteConfig&) = default;
};

struct NodeConfig {
  std::string private_key_base64;        // the 32-byte X25519 secret in padded Base64
  std::vector<std::uint8_t> public_key;  // the node's X25519 public key
  std::optional<std::string> network_name;
  std::optional<std::string> network_password;  // exactly as the user typed it
  std::string signaling_server_url;             // base URL of the network server
  std::vector<RouteConfig> routes;
  std::optional<std::string> device_name;
  std::optional<std::string> udp_relay_server;  // host:port, or a word that switches the relay off
  std::optional<std::uint16_t> mtu;
  bool auto_start = false;
  bool auto_connect = false;

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

}  // namespace vez
