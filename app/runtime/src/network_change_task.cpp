#include "vez/runtime/network_change_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "vez/async/blocking_pool.hpp"
#include "vez/async/spawn.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/platform/address_change.hpp"
#include "vez/runtime/endpoint_policy.hpp"
#include "vez/runtime/hole_punch.hpp"
#include "vez/signaling/join_request.hpp"
#include "vez/signaling/server_json.hpp"
#include "vez/transport/stun_client.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;

// A member as text: empty when it is missing or not a string.
std::string text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

Task<bool> wait_on_blocking_pool() {
  const auto waited = co_await run_blocking([] { wait_for_address_change_blocking(); });
  co_return waited.has_value();
}

// The wait for the next change, given up when the own session ends first. False: end the task.
Task<bool> next_change(const OwnSession& session, const NetworkChangeOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  const CancellationToken ended = session.ended();
  auto outcome = co_await (ended.wait() || (options.wait_for_change ? options.wait_for_change() : wait_on_blocking_pool()));
  if (outcome.index() == 0 || ended.is_cancelled()) co_return false;
  co_return std::get<1>(outcome);
}

// One element of the answer's peer list (steps of the cycle for a listed peer).
Task<void> apply_listed_peer(const nlohmann::json& peer, const NetworkChangeInputs& inputs, const Endpoint& own_public,
                             const SessionParts& parts, std::set<VpnIp>& seen) {
  const std::string key_text = text_member(peer, "publicKey");
  if (key_text == inputs.own_public_key) co_return;
  const std::string vpn_ip_text = text_member(peer, "vpnIp");
  const auto vpn_ip = VpnIp::parse(vpn_ip_text);
  const auto peer_public = parse_socket_address(text_member(peer, "publicEndpoint"));
  if (!vpn_ip || !peer_public) co_return;  // not counted as seen: its route goes

  RoutingTable table = parts.routing_table;
  if (const std::string* device_name = string_member(peer, "deviceName")) {
    std::lock_guard names(inputs.state.peer_names->lock);  // lock order: peer_names, then host names
    inputs.state.peer_names->value.insert_or_assign(vpn_ip_text, *device_name);
    table.register_hostname(*vpn_ip, *device_name);
  }
  seen.insert(*vpn_ip);

  const Endpoint chosen = choose_peer_endpoint(*peer_public, text_member(peer, "privateEndpoint"), own_public);
  const auto decoded = decode_base64(key_text);
  if (!decoded) co_return;  // seen, so its route stays as it is
  std::array<std::uint8_t, kPublicKeySize> key{};
  std::copy_n(decoded->begin(), std::min(decoded->size(), key.size()), key.begin());

  std::optional<PeerId> peer_id;
  std::optional<Endpoint> current;
  for (const RouteEntry& route : table.list_routes()) {
    if (route.vpn_ip == *vpn_ip) {
      peer_id = route.peer_id;
      current = route.endpoint;
      break;
    }
  }
  if (!peer_id) peer_id = PeerId::generate();
  const bool update = should_update_endpoint(current, chosen, table.get_last_seen(*vpn_ip), *table.clock());
  (void)parts.packet_encryptor->perform_handshake(*peer_id, key);
  if (update) table.add_route(*vpn_ip, *peer_id, key, chosen);

  log::info(log::kClientTarget, "Sending NAT keepalive/hole-punch (network change) to peer {:?} at UDP {}", *peer_id,
            format_socket_address(chosen));
  const Endpoint broadcast = broadcast_destination(chosen);
  (void)co_await parts.send_use_case->execute(*peer_id, punch_payload, chosen);
  (void)co_await parts.send_use_case->execute(*peer_id, punch_payload, broadcast);
}

}  // namespace

Task<void> network_change_task(NetworkChangeInputs inputs, OwnSession session, NetworkChangeOptions options) {
  Endpoint private_endpoint = inputs.initial_private_endpoint;
  StunClient stun(inputs.transport, options.stun_servers);

  for (;;) {
    if (!session.is_running()) co_return;
    if (!co_await next_change(session, options)) co_return;
    if (!co_await session.pause(options.debounce)) co_return;
    const std::optional<SessionParts> parts = session.parts();
    if (!parts) co_return;

    const auto discovered = co_await stun.discover_public_endpoint();
    if (!discovered) continue;
    const Endpoint own_public = *discovered;
    const std::string public_text = format_socket_address(own_public);
    replace(inputs.state.public_endpoint, public_text);
    if (const auto local = inputs.transport->local_endpoint(); local && !local->address().is_unspecified()) {
      private_endpoint = *local;
    }

    const JoinRequest request{.device_name = inputs.device_name,
                              .network_name = inputs.network_name,
                              .password_hash = inputs.network_password,
                              .private_endpoint = format_socket_address(private_endpoint),
                              .public_endpoint = public_text,
                              .public_key = inputs.own_public_key};
    std::string url = fmt::format("{}/networks/join", inputs.signaling_server_url);
    std::string body = join_request_body(request);
    const ServerHttpClient client(options.http);
    const auto answer = co_await client.post_json(std::move(url), std::move(body));
    if (!answer) continue;
    const auto parsed = parse_server_json(answer->body);
    if (!parsed) continue;
    const nlohmann::json& response = *parsed;

    RoutingTable table = parts->routing_table;
    const std::string* own_vpn_ip = string_member(response, "vpnIp");
    const std::string* own_name = string_member(response, "deviceName");
    if (own_vpn_ip && own_name) {
      if (const auto address = VpnIp::parse(*own_vpn_ip)) table.register_hostname(*address, *own_name);
    }

    if (!response.is_object()) continue;
    const auto peers = response.find("peers");
    if (peers == response.end() || !peers->is_array()) continue;
    std::set<VpnIp> seen;
    for (const nlohmann::json& peer : *peers) {
      co_await apply_listed_peer(peer, inputs, own_public, *parts, seen);
    }
    for (const RouteEntry& route : table.list_routes()) {
      if (!seen.contains(route.vpn_ip)) table.remove_route(route.vpn_ip);
    }
  }
}

void start_network_change_task(const boost::asio::any_io_executor& executor, NetworkChangeInputs inputs,
                               OwnSession session, NetworkChangeOptions options) {
  spawn_task(asio::make_strand(executor),
             network_change_task(std::move(inputs), std::move(session), std::move(options)), "network change");
}

}  // namespace vez
