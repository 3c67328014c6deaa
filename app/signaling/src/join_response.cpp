/*
 * Reads the answer to a join leniently: a text member that is missing or not a string stays empty
 * instead of failing the whole answer.
 */
#include "vez/signaling/join_response.hpp"

#include "vez/signaling/server_json.hpp"

namespace vez {

JoinResponse read_join_response(const nlohmann::json& answer) {
  JoinResponse response{
      .vpn_ip = string_member(answer, "vpnIp"),
      .device_name = string_member(answer, "deviceName"),
      .access_token = string_member(answer, "accessToken"),
      .refresh_token = string_member(answer, "refreshToken"),
      .udp_relay_endpoint = string_member(answer, "udpRelayEndpoint"),
      .peers = std::nullopt,
  };
  if (answer.is_object()) {
    const auto peers = answer.find("peers");
    // Without an array the list stays nullopt, which callers can tell from a list that came empty.
    if (peers != answer.end() && peers->is_array()) response.peers = read_server_peers(*peers);
  }
  return response;
}

}  // namespace vez
