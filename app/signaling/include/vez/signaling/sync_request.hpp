#pragma once
// The bodies of the peer synchronisation's two requests to the network server. Both are written
// as JSON maps, so their members go out sorted by key.
//
// SyncRequest: POST "{server}/networks/sync", with the same access token as bearer.
// RefreshTokenRequest: POST "{server}/networks/refresh-token", without an Authorization header;
// of its answer only "accessToken" is read. Both bodies carry a token: never log them.
#include <string>

namespace vez {

struct SyncRequest {
  std::string access_token;
  std::string device_name;
  std::string private_endpoint;  // address:port in the device's own network, or empty
  std::string public_endpoint;   // address:port as STUN saw it, or "Unknown"
  std::string public_key;        // the node's public key in standard padded Base64
};

struct RefreshTokenRequest {
  std::string public_key;
  std::string refresh_token;
};

// The compact JSON texts of the bodies.
std::string sync_request_body(const SyncRequest& request);
std::string refresh_token_request_body(const RefreshTokenRequest& request);

}  // namespace vez
