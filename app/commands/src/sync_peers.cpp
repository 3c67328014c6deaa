#include "vez/commands/sync_peers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vez/commands/peer_list.hpp"
#include "vez/commands/store_routes.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/device_name.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/platform/default_route.hpp"
#include "vez/runtime/file_server_peer.hpp"
#include "vez/services/error_log.hpp"
#include "vez/signaling/api_log_tag.hpp"
#include "vez/signaling/join_request.hpp"
#include "vez/signaling/join_response.hpp"
#include "vez/signaling/server_json.hpp"
#include "vez/signaling/server_refusal.hpp"
#include "vez/signaling/server_url.hpp"
#include "vez/signaling/sync_request.hpp"

// The sync reads as its stages, in order:
//
//   borrow_session     the running session's table and encryptor, or "Connection is not active!"
//   load_joined_record the stored record, which must name a network
//   plan_sync          who the device is at the server and where the requests go
//   ask_server         the sync with the access token (refreshed once after a 401), or the join
//                      request while no token is held
//   read_answer        the answer's status and JSON, as the user's sentence when they fail
//   apply_answer       tokens, the own host name, and the peers filed and dropped
//   store_routes       the routes into the stored record
//   peer_list_reply    the peer list, this device last
namespace vez {
namespace {

// ---- borrow_session ------------------------------------------------------------------------

// Shared references: the rest of the call works on them even if the connection stops meanwhile.
struct BorrowedSession {
  RoutingTable routing_table;
  std::shared_ptr<PacketEncryptor> encryptor;
};

std::optional<BorrowedSession> borrow_session(const AppState& state) {
  std::lock_guard guard(state.runtime->lock);
  if (!state.runtime->value) return std::nullopt;
  return BorrowedSession{.routing_table = state.runtime->value->pipeline.routing_table,
                         .encryptor = state.runtime->value->packet_encryptor};
}

// ---- load_joined_record --------------------------------------------------------------------

std::expected<NodeConfig, std::string> load_joined_record(const std::filesystem::path& config_path) {
  auto loaded = load_config_file(config_path);
  if (!loaded) return std::unexpected(internal_error(config_path, "sync_peers (load config)", loaded.error()));
  if (!*loaded) return std::unexpected(std::string("Configuration not found."));
  if (!(*loaded)->network_name) return std::unexpected(std::string("Not joined to a network."));
  return std::move(**loaded);
}

// ---- plan_sync -----------------------------------------------------------------------------

struct SyncValues {
  std::string public_key;       // own key, Base64
  std::string device_name;
  std::string public_endpoint;  // "Unknown" when not learnt
  std::string private_endpoint;
};

struct SyncPlan {
  SyncValues values;
  std::string network_name;
  std::string password;
  std::string server_url;
  std::string sync_url;
  std::string join_url;
  std::optional<std::string> access_token;
};

std::string private_endpoint_text(std::uint16_t listen_port) {
  const auto address = platform::default_route_local_address();
  if (!address) return {};
  return fmt::format("{}:{}", address->to_string(), listen_port);
}

SyncPlan plan_sync(const NodeConfig& config, const AppState& state) {
  SyncPlan plan;
  plan.network_name = *config.network_name;
  plan.password = config.network_password.value_or("");
  plan.server_url = std::string(server_address_in_use(config.signaling_server_url));
  plan.values.public_key = encode_base64(config.public_key);
  plan.values.device_name =
      config.device_name && !config.device_name->empty() ? *config.device_name : lookup_device_name();
  // The relay: a node always has a relay setting (default_relay_server yields one when the record
  // holds none), and server_relay_rule refuses the server's "udpRelayEndpoint" whenever one is
  // present, so a sync never changes the session's relay.
  plan.values.public_endpoint = copy_of(state.public_endpoint).value_or("Unknown");
  plan.sync_url = fmt::format("{}/networks/sync", plan.server_url);
  plan.join_url = fmt::format("{}/networks/join", plan.server_url);
  plan.values.private_endpoint = private_endpoint_text(copy_of(state.listen_port));
  plan.access_token = copy_of(state.access_token);
  return plan;
}

// ---- ask_server ----------------------------------------------------------------------------

std::string sync_request_body(const std::string& access_token, const SyncValues& values) {
  return sync_request_body(SyncRequest{.access_token = access_token,
                                       .device_name = values.device_name,
                                       .private_endpoint = values.private_endpoint,
                                       .public_endpoint = values.public_endpoint,
                                       .public_key = values.public_key});
}

// The new access token of a refresh answer: 2xx, strictly JSON, a string "accessToken".
std::optional<std::string> refreshed_access_token(const std::expected<HttpAnswer, HttpFailure>& answer) {
  if (!answer || !answer->is_success()) return std::nullopt;
  const auto json = parse_answer_json(*answer);
  if (!json || !json->is_object()) return std::nullopt;
  const auto token = json->find("accessToken");
  if (token == json->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

// With a token: the sync, and after a 401 while a refresh token is held, one refresh and the
// sync again with the new token. Without one: the join request.
Task<std::expected<HttpAnswer, HttpFailure>> ask_server(const ServerHttpClient& client, const SyncPlan& plan,
                                                        const AppState& state) {
  const SyncValues& values = plan.values;
  if (!plan.access_token) {
    const JoinRequest join{.device_name = values.device_name,
                           .network_name = plan.network_name,
                           .password_hash = plan.password,
                           .private_endpoint = values.private_endpoint,
                           .public_endpoint = values.public_endpoint,
                           .public_key = values.public_key};
    co_return co_await client.post_json(plan.join_url, join_request_body(join));
  }
  auto answer = co_await client.post_json(plan.sync_url, sync_request_body(*plan.access_token, values), *plan.access_token);
  if (!answer || answer->status != 401) co_return answer;
  const auto refresh_token = copy_of(state.refresh_token);
  if (!refresh_token) co_return answer;
  log::info(log::kClientTarget, "{}Access token expired, attempting token refresh...", api_log_tag);
  const auto refreshed = co_await client.post_json(
      fmt::format("{}/networks/refresh-token", plan.server_url),
      refresh_token_request_body(RefreshTokenRequest{.public_key = values.public_key, .refresh_token = *refresh_token}));
  const auto new_token = refreshed_access_token(refreshed);
  if (!new_token) co_return answer;
  replace(state.access_token, *new_token);
  log::info(log::kClientTarget, "{}Token refreshed successfully. Retrying sync...", api_log_tag);
  co_return co_await client.post_json(plan.sync_url, sync_request_body(*new_token, values), *new_token);
}

// ---- read_answer ---------------------------------------------------------------------------

std::expected<JoinResponse, std::string> read_answer(const std::expected<HttpAnswer, HttpFailure>& answer,
                                                     const SyncPlan& plan, const std::filesystem::path& config_path) {
  if (!answer) {
    log::error(log::kClientTarget, "{}<-- POST {} (sync_peers) failed: {}", api_log_tag, url_for_log(plan.sync_url),
               answer.error());
    if (answer.error().is_connect_failure()) {
      return std::unexpected(std::string(
          "Unable to connect to the network server. Please check your internet connection or the server address."));
    }
    return std::unexpected(internal_error(config_path, "sync_peers (request)", answer.error()));
  }
  log::info(log::kClientTarget, "{}<-- POST sync_peers status={}", api_log_tag, answer->status_text);

  if (!answer->is_success()) {
    if (answer->is_server_error()) {
      append_error_log(config_path, "sync_peers (server error)",
                       fmt::format("Status: {}, Body: {}", answer->status_text, quoted_body(answer->body)));
      return std::unexpected(std::string(kServerErrorSentence));
    }
    return std::unexpected(map_server_error(answer->body));
  }

  const auto json = parse_answer_json(*answer);
  if (!json) return std::unexpected(internal_error(config_path, "sync_peers (parse JSON)", json.error()));
  return read_join_response(*json);
}

// ---- apply_answer --------------------------------------------------------------------------

// The tokens and the own host name first; they stay applied when the answer lists no peers.
// `began_at`: the table's generation before the request went out; what an event listed since then
// is newer than the answer, and its removal leaves it.
Task<std::expected<void, std::string>> apply_answer(const JoinResponse& response, const SyncValues& values,
                                                    const AppState& state, const BorrowedSession& session,
                                                    std::uint64_t began_at) {
  RoutingTable routing_table = session.routing_table;  // a handle on the session's table
  if (response.access_token) replace(state.access_token, *response.access_token);
  if (response.refresh_token) replace(state.refresh_token, *response.refresh_token);
  if (response.vpn_ip && response.device_name) {
    if (const auto own_vpn_ip = VpnIp::parse(*response.vpn_ip)) {
      routing_table.register_hostname(*own_vpn_ip, *response.device_name);
    }
  }

  if (!response.peers) {
    co_return std::unexpected(
        internal_error_text(state.config_path, "sync_peers (missing peers)", "No peers field in server response"));
  }
  const PeerFilingSession filing_session{
      .own_public_key = values.public_key,
      .own_public_endpoint = parse_socket_address(values.public_endpoint),
      .own_vpn_ip = response.vpn_ip ? VpnIp::parse(*response.vpn_ip) : std::nullopt,
      .routing_table = routing_table,
      .packet_encryptor = session.encryptor,
      .peer_names = state.peer_names,
      // Asked for each punch: a sync that outlives its session files the peers but punches none.
      .sender = [runtime = state.runtime]() -> std::shared_ptr<const SendPacketUseCase> {
        std::lock_guard guard(runtime->lock);
        if (!runtime->value) return nullptr;
        return runtime->value->pipeline.send_use_case;
      }};
  co_await reconcile_server_peers(*response.peers, filing_session, kSyncFiling, began_at);
  co_return std::expected<void, std::string>{};
}

// ---- peer_list_reply -----------------------------------------------------------------------

nlohmann::ordered_json self_entry(const SyncValues& values, const std::string& vpn_ip_text) {
  const PeerEntry entry{.connection_type = "Local",
                        .device_name = values.device_name,
                        .endpoint = values.public_endpoint,
                        .id = "self",
                        .is_self = true,
                        .public_key = values.public_key,
                        .status = "Connected",
                        .vpn_ip = vpn_ip_text};
  return nlohmann::ordered_json::parse(peer_entry_to_json(entry).dump());
}

// Every route's entry, then this device's when the answer gave its address.
nlohmann::ordered_json peer_list_reply(const AppState& state, const RoutingTable& routing_table,
                                       const SyncValues& values, const std::optional<std::string>& own_vpn_ip) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const RouteEntry& route : routing_table.list_routes()) {
    entries.push_back(nlohmann::ordered_json::parse(peer_entry_json(route, state, routing_table).dump()));
  }
  if (own_vpn_ip) entries.push_back(self_entry(values, *own_vpn_ip));
  return entries;
}

}  // namespace

Task<CommandResult> sync_peers(AppState state, HttpClientOptions options) {
  const std::optional<BorrowedSession> session = borrow_session(state);
  if (!session) co_return std::unexpected(std::string(kNotActiveSentence));

  const auto config = load_joined_record(state.config_path);
  if (!config) co_return std::unexpected(config.error());
  const SyncPlan plan = plan_sync(*config, state);

  const ServerHttpClient client(std::move(options));
  const std::uint64_t began_at = session->routing_table.generation();
  const auto answer = co_await ask_server(client, plan, state);
  const auto response = read_answer(answer, plan, state.config_path);
  if (!response) co_return std::unexpected(response.error());

  const auto applied = co_await apply_answer(*response, plan.values, state, *session, began_at);
  if (!applied) co_return std::unexpected(applied.error());

  store_routes(state.config_path, session->routing_table);
  co_return peer_list_reply(state, session->routing_table, plan.values, response->vpn_ip);
}

}  // namespace vez
