/*
 * Brings the session's routing table in line with the server's member list by repeating the join
 * request over HTTP. The endpoints are refreshed first, the request is built from them, and the
 * answer is then applied in order: relay, own host name, peers. Each part is applied only if the
 * answer has it, so a partial answer leaves the rest of the session as it was.
 */
#include "fallback_sync.hpp"

#include <fmt/format.h>

#include <string_view>

#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/reconcile_peers.hpp"
#include "vez/runtime/relay_endpoint.hpp"
#include "vez/runtime/resolve_prefer_ipv4.hpp"
#include "vez/signaling/join_request.hpp"
#include "vez/signaling/join_response.hpp"
#include "vez/signaling/server_json.hpp"

namespace vez::signaling_detail {

Task<void> run_fallback_sync(const SessionInputs& inputs, const SignalingOptions& options,
                             SessionEndpoints& endpoints, StunClient& stun, const SessionParts& parts) {
  log::info(log::kClientTarget, "[HTTP Fallback] Running periodic HTTP peer sync...");
  co_await sync_member_list(inputs, options, endpoints, stun, parts);
}

Task<void> sync_member_list(const SessionInputs& inputs, const SignalingOptions& options,
                            SessionEndpoints& endpoints, StunClient& stun, const SessionParts& parts) {
  // Comes before the request is built, because the server passes the endpoints in it on to the
  // other peers.
  co_await refresh_endpoints(endpoints, stun, inputs.state);
  // What an event lists from now on is newer than the answer.
  const std::uint64_t began_at = parts.routing_table.generation();

  const JoinRequest request{
      .device_name = inputs.device_name,
      .network_name = inputs.network_name,
      .password_hash = inputs.network_password,
      .private_endpoint = format_socket_address(endpoints.private_endpoint),
      .public_endpoint = public_endpoint_text(endpoints),
      .public_key = inputs.own_public_key,
  };
  std::string url = fmt::format("{}/networks/join", inputs.signaling_server_url);
  std::string body = join_request_body(request);
  const ServerHttpClient client(options.http);
  const auto answer = co_await client.post_json(std::move(url), std::move(body));
  if (!answer) co_return;
  const auto parsed = parse_server_json(answer->body);
  if (!parsed) co_return;
  const JoinResponse response = read_join_response(*parsed);

  // The copy is a handle on the session's table, so what is set through it reaches the session.
  RoutingTable table = parts.routing_table;
  if (server_relay_rule(inputs.udp_relay_server) && response.udp_relay_endpoint && !response.udp_relay_endpoint->empty()) {
    std::string offered = *response.udp_relay_endpoint;
    const auto relay = co_await resolve_prefer_ipv4(std::move(offered));
    // An address that does not resolve leaves the relay already in use in place.
    if (relay) table.set_relay_endpoint(*relay);
  }

  if (response.vpn_ip && response.device_name) {
    if (const auto vpn_ip = VpnIp::parse(*response.vpn_ip)) table.register_hostname(*vpn_ip, *response.device_name);
  }

  if (response.peers) {
    // The answer's address goes before the one the session joined with, which serves only when the
    // answer has none. An address that does not parse gives an empty value, not the session's.
    const std::optional<VpnIp> own_vpn_ip = response.vpn_ip ? VpnIp::parse(*response.vpn_ip) : inputs.own_vpn_ip;
    // began_at was read before the request went out, so that routes listed by an event since then
    // outlast an older answer.
    co_await reconcile_peers(*response.peers, inputs.own_public_key, endpoints.public_endpoint,
                             parts, inputs.state.peer_names, own_vpn_ip, began_at);
  }
}

}  // namespace vez::signaling_detail
