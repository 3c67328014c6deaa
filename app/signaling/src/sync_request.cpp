#include "vez/signaling/sync_request.hpp"

#include <nlohmann/json.hpp>

namespace vez {

std::string sync_request_body(const SyncRequest& request) {
  nlohmann::ordered_json body;
  body["accessToken"] = request.access_token;
  body["deviceName"] = request.device_name;
  body["privateEndpoint"] = request.private_endpoint;
  body["publicEndpoint"] = request.public_endpoint;
  body["publicKey"] = request.public_key;
  return body.dump();
}

std::string refresh_token_request_body(const RefreshTokenRequest& request) {
  nlohmann::ordered_json body;
  body["publicKey"] = request.public_key;
  body["refreshToken"] = request.refresh_token;
  return body.dump();
}

}  // namespace vez
