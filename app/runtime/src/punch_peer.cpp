#include "vez/runtime/punch_peer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/endpoint_policy.hpp"
#include "vez/runtime/hole_punch.hpp"

namespace vez {
namespace {

// A field of a peer entry as text: empty when it is missing or not a string.
std::string text_field(const nlohmann::json& peer, const char* key) {
  if (!peer.is_object()) return {};
  const auto found = peer.find(key);
  if (found == peer.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

PeerId file_announced_peer(RoutingTable& routing_table, PacketEncryptor& encryptor, VpnIp vpn_ip,
                           std::span<const std::uint8_t> key, const Endpoint& chosen) {
  std::optional<PeerId> peer_id;
  std::optional<Endpoint> current;
  for (const RouteEntry& route : routing_table.list_routes()) {
    if (route.vpn_ip == vpn_ip) {
      peer_id = route.peer_id;
      current = route.endpoint;
      break;
    }
  }
  if (!peer_id) peer_id = PeerId::generate();
  const bool update =
      should_update_endpoint(current, chosen, routing_table.get_last_seen(vpn_ip), *routing_table.clock());
  (void)encryptor.perform_handshake(*peer_id, key);
  if (update) routing_table.add_route(vpn_ip, *peer_id, key, chosen);
  return *peer_id;
}

Task<std::optional<VpnIp>> punch_peer(nlohmann::json peer, std::string own_public_key, std::string own_public_endpoint,
                                      RoutingTable routing_table, std::shared_ptr<PacketEncryptor> encryptor,
                                      std::shared_ptr<const SendPacketUseCase> send_use_case, PeerNames peer_names) {
  const std::string key_text = text_field(peer, "publicKey");
  if (key_text.empty() || key_text == own_public_key) co_return std::nullopt;

  const std::string vpn_ip_text = text_field(peer, "vpnIp");
  const auto vpn_ip = VpnIp::parse(vpn_ip_text);
  const auto peer_public = parse_socket_address(text_field(peer, "publicEndpoint"));
  if (!vpn_ip || !peer_public) co_return std::nullopt;

  if (peer.is_object()) {
    if (const auto name = peer.find("deviceName"); name != peer.end() && name->is_string()) {
      const auto& device_name = name->get_ref<const std::string&>();
      std::lock_guard names_guard(peer_names->lock);  // lock order: peer_names, then host names
      peer_names->value.insert_or_assign(vpn_ip_text, device_name);
      routing_table.register_hostname(*vpn_ip, device_name);
    }
  }

  const Endpoint chosen = choose_peer_endpoint(*peer_public, text_field(peer, "privateEndpoint"),
                                               parse_socket_address(own_public_endpoint));

  const auto decoded = decode_base64(key_text);
  if (!decoded) co_return std::nullopt;
  std::array<std::uint8_t, kPublicKeySize> key{};
  std::copy_n(decoded->begin(), std::min(decoded->size(), key.size()), key.begin());

  const std::optional<PeerId> peer_id = file_announced_peer(routing_table, *encryptor, *vpn_ip, key, chosen);

  log::info(log::kClientTarget, "NAT keepalive/hole-punch to peer {:?} at UDP {}", *peer_id, format_socket_address(chosen));
  const Endpoint broadcast = broadcast_destination(chosen);
  (void)co_await send_use_case->execute(*peer_id, punch_payload, chosen);
  (void)co_await send_use_case->execute(*peer_id, punch_payload, broadcast);
  co_return vpn_ip;
}

}  // namespace vez
