#pragma once
// The heartbeat the signaling session sends right after its WebSocket opens and then every 15
// seconds: the node's current endpoints, so that the server can tell the other devices.
//
// One compact JSON object of exactly three string members, sorted by key:
//   {"privateEndpoint":"192.168.1.20:51820","publicEndpoint":"203.0.113.7:40000","type":"heartbeat"}
// An unknown public endpoint goes out as the empty string, never as null.
#include <string>

namespace vez {

struct HeartbeatMessage {
  std::string private_endpoint;  // address:port (an IPv6 address in brackets)
  std::string public_endpoint;   // address:port, or empty when none is known
};

// The text of the WebSocket text message.
std::string heartbeat_message_text(const HeartbeatMessage& message);

}  // namespace vez
