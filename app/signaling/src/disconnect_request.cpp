/*
 * Writes a disconnect request as compact JSON with its keys sorted, since the JSON object is a
 * map.
 */
#include "vez/signaling/disconnect_request.hpp"

#include <nlohmann/json.hpp>

namespace vez {

std::string disconnect_request_body(const DisconnectRequest& request) {
  const nlohmann::json body{
      {"networkName", request.network_name},
      {"passwordHash", request.password_hash},
      {"publicKey", request.public_key},
  };
  // Bytes that are not UTF-8 go out as U+FFFD; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vez
