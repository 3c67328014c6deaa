#include "vez/signaling/join_request.hpp"

#include <nlohmann/json.hpp>

namespace vez {

std::string join_request_body(const JoinRequest& request) {
  // A map: the keys go out sorted.
  const nlohmann::json body{
      {"deviceName", request.device_name},
      {"networkName", request.network_name},
      {"passwordHash", request.password_hash},
      {"privateEndpoint", request.private_endpoint},
      {"publicEndpoint", request.public_endpoint},
      {"publicKey", request.public_key},
  };
  // Text that is not UTF-8 cannot travel in JSON; it goes out with U+FFFD rather than failing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vez
