#include "vez/signaling/heartbeat_message.hpp"

#include <nlohmann/json.hpp>

namespace vez {

std::string heartbeat_message_text(const HeartbeatMessage& message) {
  // A map: the keys go out sorted.
  const nlohmann::json body{
      {"privateEndpoint", message.private_endpoint},
      {"publicEndpoint", message.public_endpoint},
      {"type", "heartbeat"},
  };
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vez
