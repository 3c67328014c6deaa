/*
 * Refreshes the session's registration after the machine's network addresses change. Each round
 * waits for a change, lets it settle, discovers the public endpoint again, joins again at the
 * signaling server and reconciles the returned peers with the routing table. A failed discovery,
 * request or parse abandons the round and goes back to waiting for the next change. The task ends
 * when the own session does, or when the wait itself reports false.
 */
#include "vez/runtime/network_change_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <utility>

#include "vez/async/blocking_pool.hpp"
#include "vez/async/spawn.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/platform/address_change.hpp"
#include "vez/runtime/file_server_peer.hpp"
#include "vez/signaling/join_request.hpp"
#include "vez/signaling/join_response.hpp"
#include "vez/signaling/server_json.hpp"
#include "vez/transport/stun_client.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;

Task<bool> wait_on_blocking_pool() {
  const auto waited = co_await run_blocking([] { wait_for_address_change_blocking(); });
  // A blocking call that gave no value becomes false, which ends the task instead of looping on a
  // wait that fails at once.
  co_return waited.has_value();
}

// The wait for the next change, given up when the own session ends first. False: end the task.
Task<bool> next_change(const OwnSession& session, const NetworkChangeOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  const CancellationToken ended = session.ended();
  // Index 0 of the outcome means the session's end came first, index 1 carries the result of the
  // wait for a change. A wait supplied in the options replaces the one on the blocking pool.
  auto outcome = co_await (ended.wait() || (options.wait_for_change ? options.wait_for_change() : wait_on_blocking_pool()));
  // The token is checked as well, because the session may have ended even though the change wait
  // won.
  if (outcome.index() == 0 || ended.is_cancelled()) co_return false;
  co_return std::get<1>(outcome);
}

}  // namespace

Task<void> network_change_task(SessionInputs inputs, OwnSession session, NetworkChangeOptions options) {
  Endpoint private_endpoint = inputs.initial_private_endpoint;
  StunClient stun(inputs.transport, options.stun_servers);

  for (;;) {
    if (!session.is_running()) co_return;
    if (!co_await next_change(session, options)) co_return;
    // Changes often come in bursts, so this pause lets addresses settle before they are probed.
    if (!co_await session.pause(options.debounce)) co_return;
    const std::optional<SessionParts> parts = session.parts();
    if (!parts) co_return;
    if (inputs.network_changes) inputs.network_changes->changed();

    const auto discovered = co_await stun.discover_public_endpoint();
    if (!discovered) continue;
    const Endpoint own_public = *discovered;
    const std::string public_text = format_socket_address(own_public);
    // Stored before the join, so the state shows the new address even if the server can't be
    // reached.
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
    // What an event lists from now on is newer than the answer: its removal leaves it.
    const std::uint64_t began_at = parts->routing_table.generation();
    const ServerHttpClient client(options.http);
    const auto answer = co_await client.post_json(std::move(url), std::move(body));
    if (!answer) continue;
    const auto parsed = parse_server_json(answer->body);
    if (!parsed) continue;
    const JoinResponse response = read_join_response(*parsed);

    RoutingTable table = parts->routing_table;
    if (response.vpn_ip && response.device_name) {
      if (const auto address = VpnIp::parse(*response.vpn_ip)) table.register_hostname(*address, *response.device_name);
    }

    if (!response.peers) continue;
    const PeerFilingSession filing_session{.own_public_key = inputs.own_public_key,
                                           .own_public_endpoint = own_public,
                                           .own_vpn_ip = response.vpn_ip ? VpnIp::parse(*response.vpn_ip)
                                                                         : inputs.own_vpn_ip,
                                           .routing_table = table,
                                           .packet_encryptor = parts->packet_encryptor,
                                           .peer_names = inputs.state.peer_names,
                                           .sender = [send_use_case = parts->send_use_case] { return send_use_case; }};
    co_await reconcile_server_peers(*response.peers, filing_session, kNetworkChangeFiling, began_at);
  }
}

void start_network_change_task(const boost::asio::any_io_executor& executor, SessionInputs inputs,
                               OwnSession session, NetworkChangeOptions options) {
  spawn_task(asio::make_strand(executor),
             network_change_task(std::move(inputs), std::move(session), std::move(options)), "network change");
}

}  // namespace vez
