/*
 * Registers the device at the server and puts the answer into the session. run_join_exchange posts
 * the request, sorts failures by whether the server may already hold the device as a member, and
 * calls apply_join_response only once the answer has a valid VPN address. That function fills in
 * the host name, tokens, relay and peers. The caller uses may_have_joined to decide whether to
 * leave the network again.
 */
#include "vez/runtime/join_exchange.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/file_server_peer.hpp"
#include "vez/runtime/relay_endpoint.hpp"
#include "vez/runtime/resolve_prefer_ipv4.hpp"
#include "vez/services/error_log.hpp"
#include "vez/signaling/api_log_tag.hpp"
#include "vez/signaling/server_json.hpp"
#include "vez/signaling/server_refusal.hpp"
#include "vez/signaling/server_url.hpp"

namespace vez {

Task<void> apply_join_response(const JoinExchange& exchange, const JoinResponse& response, VpnIp own_vpn_ip) {
  RoutingTable table = exchange.routing_table;  // a handle on the session's table
  // Falls back to the name sent in the request when the server returns none.
  table.register_hostname(own_vpn_ip, response.device_name.value_or(exchange.request.device_name));
  // A token missing from the answer leaves the stored one untouched.
  if (response.access_token) replace(exchange.state.access_token, *response.access_token);
  if (response.refresh_token) replace(exchange.state.refresh_token, *response.refresh_token);

  if (server_relay_rule(exchange.relay_setting) && response.udp_relay_endpoint && !response.udp_relay_endpoint->empty()) {
    std::string offered = *response.udp_relay_endpoint;
    const auto relay = co_await resolve_prefer_ipv4(std::move(offered));
    // A relay that does not resolve does not fail the join; the table keeps the relay it had.
    if (relay) {
      table.set_relay_endpoint(*relay);
      log::info(log::kClientTarget, "Set UDP relay endpoint from signaling server: {}", format_socket_address(*relay));
    }
  }

  if (response.peers) {
    // The sender is empty because the packet pipeline starts only after the join exchange; the
    // first punches are sent once the session is stored, from the routes filed here.
    const PeerFilingSession session{.own_public_key = exchange.request.public_key,
                                    .own_public_endpoint = exchange.own_public_endpoint,
                                    .own_vpn_ip = own_vpn_ip,
                                    .routing_table = exchange.routing_table,
                                    .packet_encryptor = exchange.packet_encryptor,
                                    .peer_names = exchange.state.peer_names,
                                    .sender = {}};
    co_await file_server_peers(*response.peers, session, kJoinFiling);
  }
}

Task<std::expected<JoinedAddress, JoinExchangeFailure>> run_join_exchange(JoinExchange exchange) {
  // The reference holds across the awaits because exchange is taken by value and lives in the
  // coroutine's frame.
  const std::filesystem::path& config_path = exchange.state.config_path;
  const ServerHttpClient client(exchange.http);
  std::string body = join_request_body(exchange.request);
  std::string url = exchange.url;
  // Log lines use this form of the address, never the raw URL.
  const std::string shown_url = url_for_log(exchange.url);
  // For failures after which the caller need not send a disconnect.
  const auto refused = [](std::string sentence) {
    return std::unexpected(JoinExchangeFailure{.sentence = std::move(sentence), .may_have_joined = false});
  };
  // The server answered 2xx, or had the whole request: it may hold the device as a member.
  const auto failed_after_joining = [](std::string sentence) {
    return std::unexpected(JoinExchangeFailure{.sentence = std::move(sentence), .may_have_joined = true});
  };

  log::info(log::kClientTarget, "{}--> POST {}", api_log_tag, shown_url);
  const auto answer = co_await client.post_json(std::move(url), std::move(body));
  if (!answer) {
    log::error(log::kClientTarget, "{}<-- POST {} failed: {}", api_log_tag, shown_url, answer.error());
    std::string sentence =
        answer.error().is_connect_failure()
            ? std::string("Unable to connect to the network server. Please check your internet connection or the "
                          "server address.")
            : internal_error(config_path, "join_network (request)", answer.error());
    // Once the whole request is out, a lost answer does not show that the join failed, so the
    // caller has to leave the network; a failure before that needs no such step.
    if (answer.error().request_was_sent()) co_return failed_after_joining(std::move(sentence));
    co_return refused(std::move(sentence));
  }
  log::info(log::kClientTarget, "{}<-- POST {} status={}", api_log_tag, shown_url, answer->status_text);

  if (!answer->is_success()) {
    if (answer->is_server_error()) {
      // The status and body go to the error log only, and the user gets a fixed sentence. Other
      // refusals are turned into a sentence from the body.
      append_error_log(config_path, "join_network (server error)",
                       fmt::format("Status: {}, Body: {}", answer->status_text, quoted_body(answer->body)));
      co_return refused(std::string(kServerErrorSentence));
    }
    co_return refused(map_server_error(answer->body));
  }

  const auto json = parse_answer_json(*answer);
  // The status was a success, so from here on each failure counts as possibly joined, even though
  // the answer is of no use.
  if (!json) co_return failed_after_joining(internal_error(config_path, "join_network (parse JSON)", json.error()));
  const JoinResponse response = read_join_response(*json);
  if (!response.vpn_ip) {
    co_return failed_after_joining(
        internal_error(config_path, "join_network (VPN IP missing)", "No vpnIp in response"));
  }
  const std::optional<VpnIp> vpn_ip = VpnIp::parse(*response.vpn_ip);
  if (!vpn_ip) {
    co_return failed_after_joining(
        internal_error(config_path, "join_network (parse VPN IP)", "invalid IPv4 address syntax"));
  }

  // Runs after the last check, so an answer without a usable address changes no tokens, relay or
  // routes.
  co_await apply_join_response(exchange, response, *vpn_ip);
  // Keeps the address both as the server wrote it, for the message to the user, and parsed, for
  // the adapter.
  co_return JoinedAddress{*response.vpn_ip, *vpn_ip};
}

}  // namespace vez
