#pragma once
// The answer to a join (and to a sync) as the client reads it. Only the members below are read;
// a member of another JSON type than the one expected counts as absent. The texts are kept as the
// server sent them; whoever uses the own address parses it (strictly) at that point, and the
// peers are read as server_peer.hpp says.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "vez/signaling/server_peer.hpp"

namespace vez {

struct JoinResponse {
  std::optional<std::string> vpn_ip;  // required by the join
  std::optional<std::string> device_name;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> udp_relay_endpoint;
  // Present when "peers" is an array; an element that is not an object reads with every member
  // absent.
  std::optional<std::vector<ServerPeer>> peers;
};

// Reads the members of any JSON value (a value that is not an object has none).
JoinResponse read_join_response(const nlohmann::json& answer);

}  // namespace vez
