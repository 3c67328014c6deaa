/*
 * Checks the session, the address, the endpoint and the key in that order, and reaches the routing
 * table and the stored record only once all of them pass, so the first bad argument decides the
 * error text.
 */
#include "vez/commands/add_peer.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "vez/commands/command_surface.hpp"
#include "vez/commands/store_routes.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/services/error_log.hpp"

namespace vez {

std::expected<std::string, std::string> add_peer(const std::string& public_key, const std::string& vpn_ip,
                                                 const std::string& endpoint, const AppState& state) {
  std::lock_guard runtime_guard(state.runtime->lock);
  if (!state.runtime->value) return std::unexpected(std::string(kNotActiveSentence));
  const RunningSession& session = *state.runtime->value;

  const auto address = VpnIp::parse(vpn_ip);
  if (!address) {
    return std::unexpected(internal_error_text(state.config_path, "add_peer (parse IP)", "invalid IPv4 address syntax"));
  }
  const auto peer_endpoint = parse_socket_address(endpoint);
  if (!peer_endpoint) {
    return std::unexpected(
        std::string("Invalid Device Address. Format must be IP:PORT (e.g. 192.168.1.100:51820)."));
  }

  // A text that is not Base64 at all gives no key; the handshake then refuses it like a bad key.
  std::vector<std::uint8_t> key;
  if (auto decoded = decode_base64(public_key)) {
    key = std::move(*decoded);
    // Only a decoded text is resized: 40 bytes lose the last 8, 20 bytes gain 12 zeros, while a
    // failed decode leaves the vector empty.
    key.resize(32, 0);
  }
  // One id serves the key agreement and the route, which ties the two together.
  const PeerId peer_id = PeerId::generate();
  if (auto agreed = session.packet_encryptor->perform_handshake(peer_id, key); !agreed) {
    return std::unexpected(internal_error(state.config_path, "add_peer (handshake)", agreed.error()));
  }

  RoutingTable table = session.pipeline.routing_table;  // a handle on the session's table
  table.add_route(*address, peer_id, key, *peer_endpoint);
  // Comes after add_route because it writes what the table holds now; the configuration lock is
  // taken inside the runtime lock.
  store_routes(state.config_path, table);
  return "Successfully connected to " + vpn_ip + "!";
}

}  // namespace vez
