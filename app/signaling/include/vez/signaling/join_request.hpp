#pragma once
// The body of POST "{server}/networks/join": the device's registration in a network. The join,
// the network-change task, the fallback sync and a sync without a token all send it.
//
// Written as a JSON map, so the six members go out sorted by key: deviceName, networkName,
// passwordHash, privateEndpoint, publicEndpoint, publicKey. The password travels in
// "passwordHash" exactly as the user typed it (the server expects it so). The body holds the
// password: it never goes into a log line.
#include <string>

namespace vez {

struct JoinRequest {
  std::string device_name;
  std::string network_name;
  std::string password_hash;     // the network password, unhashed
  std::string private_endpoint;  // address:port in the device's own network
  std::string public_endpoint;   // address:port as STUN saw it (the private one when STUN failed)
  std::string public_key;        // the node's public key in standard padded Base64
};

// The compact JSON text of the body.
std::string join_request_body(const JoinRequest& request);

}  // namespace vez
