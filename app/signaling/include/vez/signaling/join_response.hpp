#pragma once
// The answer to a join (and to a sync) as the client reads it. Only the members below are read;
// a member of another JSON type than the one expected counts as absent. The texts are kept as the
// server sent them; whoever uses an address or a key parses it (strictly) at that point.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vez {

// One element of "peers": another device of the network.
struct PeerInfo {
  std::optional<std::string> public_key;        // X25519 public key, standard padded Base64
  std::optional<std::string> vpn_ip;            // dotted quad
  std::optional<std::string> public_endpoint;   // address:port as the server saw it
  std::optional<std::string> private_endpoint;  // address:port in the peer's own network
  std::optional<std::string> device_name;
};

struct JoinResponse {
  std::optional<std::string> vpn_ip;  // required by the join
  std::optional<std::string> device_name;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> udp_relay_endpoint;
  // Present when "peers" is an array; an element that is not an object reads with every member
  // absent.
  std::optional<std::vector<PeerInfo>> peers;
};

// Reads the members of any JSON value (a value that is not an object has none).
JoinResponse read_join_response(const nlohmann::json& answer);
PeerInfo read_peer_info(const nlohmann::json& element);

}  // namespace vez
