/*
 * Turns one text message from the server into a typed event. The text is parsed once, its "type"
 * member picks the event, and small readers take the rest from the JSON. Text that is not valid
 * JSON, has no type or has an unknown one gives nullopt.
 */
#include "vez/signaling/server_event.hpp"

#include "vez/signaling/server_json.hpp"

namespace vez {
namespace {

// The pointer leads into `object` and is valid only as long as that lives; null when the key is
// missing or `object` is no JSON object.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Accepts both shapes: the peer's members under "peer", or directly beside "type".
const nlohmann::json& peer_object(const nlohmann::json& message) {
  const nlohmann::json* peer = member(message, "peer");
  return peer != nullptr ? *peer : message;
}

// The address decides when there is one; the public key is read only when "vpnIp" is missing, not
// a string or empty.
PeerLeft read_peer_left(const nlohmann::json& peer) {
  PeerLeft left;
  const auto vpn_ip = string_member(peer, "vpnIp");
  if (vpn_ip && !vpn_ip->empty()) {
    left.vpn_ip = VpnIp::parse(*vpn_ip);  // not an address: nothing is removed
    return left;
  }
  left.public_key = string_member(peer, "publicKey");
  return left;
}

}  // namespace

std::optional<ServerEvent> parse_server_event(std::string_view text) {
  const auto parsed = parse_server_json(text);
  if (!parsed) return std::nullopt;
  const nlohmann::json& message = *parsed;
  const auto type = string_member(message, "type");
  if (!type) return std::nullopt;

  if (*type == "blocked") {
    return DeviceBlocked{string_member(message, "message").value_or(std::string(kDefaultBlockReason))};
  }
  if (*type == "peer_left") return read_peer_left(peer_object(message));
  if (*type == "peer_joined" || *type == "peer_updated") {
    ServerPeer peer = read_server_peer(peer_object(message));
    // Copied before `peer` is moved below; the initialisers run in order, so reading the name
    // there would find it already moved from.
    std::string device_name = peer.device_name.value_or(std::string());
    return PeerAnnounced{.type = *type, .peer = std::move(peer), .device_name = std::move(device_name)};
  }
  if (*type == "peers_sync") {
    const nlohmann::json* peers = member(message, "peers");
    // Refused rather than read as an empty list, which would be a valid sync naming no peers.
    if (peers == nullptr || !peers->is_array()) return std::nullopt;
    return PeersSync{read_server_peers(*peers)};
  }
  if (*type == "connected" || *type == "heartbeat_ack") return Acknowledgement{std::string(text)};
  return std::nullopt;
}

}  // namespace vez
