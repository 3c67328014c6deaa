#include "vez/signaling/sync_request.hpp"

#include <nlohmann/json.hpp>

namespace vez {
namespace {

// Text that is not UTF-8 cannot travel in JSON; it goes out with U+FFFD rather than failing.
std::string compact_text(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string sync_request_body(const SyncRequest& request) {
  nlohmann::ordered_json body;
  body["accessToken"] = request.access_token;
  body["deviceName"] = request.device_name;
  body["privateEndpoint"] = request.private_endpoint;
  body["publicEndpoint"] = request.public_endpoint;
  body["publicKey"] = request.public_key;
  return compact_text(body);
}

std::string refresh_token_request_body(const RefreshTokenRequest& request) {
  nlohmann::ordered_json body;
  body["publicKey"] = request.public_key;
  body["refreshToken"] = request.refresh_token;
  return compact_text(body);
}

}  // namespace vez
