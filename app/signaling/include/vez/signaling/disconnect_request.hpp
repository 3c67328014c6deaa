#pragma once
// The body of POST "{server}/networks/disconnect", by which a stopping device leaves its network.
// Written as a JSON map: networkName, passwordHash, publicKey, in that order. It holds the
// password: it never goes into a log line.
#include <string>

namespace vez {

struct DisconnectRequest {
  std::string network_name;
  std::string password_hash;  // the stored network password, unhashed
  std::string public_key;     // the node's public key in standard padded Base64
};

// The compact JSON text of the body.
std::string disconnect_request_body(const DisconnectRequest& request);

}  // namespace vez
