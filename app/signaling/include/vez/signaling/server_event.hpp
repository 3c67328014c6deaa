#pragma once
// The events the network server sends on the signaling WebSocket, one JSON value per text
// message, as the client reads them. Only the members below are read; a member of another JSON
// type than the one expected counts as absent, and a value that is not an object has no members.
//
//   "blocked"                      DeviceBlocked: "message" (a string, also empty), else the
//                                  default reason
//   "peer_left"                    PeerLeft: from the peer object, "vpnIp" when it is a non-empty
//                                  string (it must then be a dotted quad, else nothing is
//                                  removed), otherwise "publicKey" when it is a string
//   "peer_joined", "peer_updated"  PeerAnnounced: the peer object read as a ServerPeer, and its
//                                  "deviceName"
//   "peers_sync"                   PeersSync: the top-level "peers" when it is an array, each
//                                  element read as a ServerPeer
//   "connected", "heartbeat_ack"   Acknowledgement: the raw text
// The peer object is the value of "peer" when the message has that member (whatever its value),
// else the message itself. Type texts are compared exactly (letter case and blanks count).
// Anything else (text that is not JSON, no string "type", another type, a "peers_sync" without a
// "peers" array) is no event.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vez/domain/vpn_ip.hpp"
#include "vez/signaling/server_peer.hpp"

namespace vez {

// The reason logged for a "blocked" event without a string "message".
inline constexpr std::string_view kDefaultBlockReason =
    "This device has been blocked from the network by the administrator.";

struct DeviceBlocked {
  std::string reason;
};

struct PeerLeft {
  // The leaving peer's address: "vpnIp" was a non-empty string that is a dotted quad.
  std::optional<VpnIp> vpn_ip;
  // Its "publicKey" text, only when "vpnIp" was absent, not a string or empty. When both are
  // none, the event removes nothing.
  std::optional<std::string> public_key;
};

struct PeerAnnounced {
  std::string type;  // "peer_joined" or "peer_updated"
  ServerPeer peer;
  std::string device_name;  // empty when missing or not a string
};

struct PeersSync {
  std::vector<ServerPeer> peers;
};

struct Acknowledgement {
  std::string text;  // the message as received
};

using ServerEvent = std::variant<DeviceBlocked, PeerLeft, PeerAnnounced, PeersSync, Acknowledgement>;

// The event of one text message, or none (see above). The JSON text is read strictly, as the
// server's HTTP answers are.
std::optional<ServerEvent> parse_server_event(std::string_view text);

}  // namespace vez
