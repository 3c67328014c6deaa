#include "vez/signaling/join_response.hpp"

namespace vez {
namespace {

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

PeerInfo read_peer_info(const nlohmann::json& element) {
  return PeerInfo{
      .public_key = string_member(element, "publicKey"),
      .vpn_ip = string_member(element, "vpnIp"),
      .public_endpoint = string_member(element, "publicEndpoint"),
      .private_endpoint = string_member(element, "privateEndpoint"),
      .device_name = string_member(element, "deviceName"),
  };
}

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
    if (peers != answer.end() && peers->is_array()) {
      std::vector<PeerInfo> elements;
      elements.reserve(peers->size());
      for (const auto& element : *peers) elements.push_back(read_peer_info(element));
      response.peers = std::move(elements);
    }
  }
  return response;
}

}  // namespace vez
