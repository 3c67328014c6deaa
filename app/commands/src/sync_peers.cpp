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
#include "vez/config/text_forms.hpp"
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

namespace vez {
namespace {


struct SyncValues {
  std::string public_key;       // own key, Base64
  std::string device_name;
  std::string public_endpoint;  // "Unknown" when not learnt
  std::string private_endpoint;
};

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

std::string private_endpoint_text(std::uint16_t listen_port) {
  const auto address = platform::default_route_local_address();
  if (!address) return {};
  return fmt::format("{}:{}", address->to_string(), listen_port);
}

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

}  // namespace

Task<CommandResult> sync_peers(AppState state, HttpClientOptions options) {
  std::optional<RoutingTable> session_table;
  std::shared_ptr<PacketEncryptor> encryptor;
  {
    std::lock_guard guard(state.runtime->lock);
    if (!state.runtime->value) co_return std::unexpected(std::string(kNotActiveSentence));
    session_table = state.runtime->value->pipeline.routing_table;
    encryptor = state.runtime->value->packet_encryptor;
  }
  RoutingTable routing_table = *session_table;  // a handle on the session's table
  const std::filesystem::path& config_path = state.config_path;

  auto loaded = load_config_file(config_path);
  if (!loaded) co_return std::unexpected(internal_error(config_path, "sync_peers (load config)", loaded.error()));
  if (!*loaded) co_return std::unexpected(std::string("Configuration not found."));
  const NodeConfig& config = **loaded;
  if (!config.network_name) co_return std::unexpected(std::string("Not joined to a network."));

  SyncValues values;
  const std::string password = config.network_password.value_or("");
  const std::string server_url(server_address_in_use(config.signaling_server_url));
  values.public_key = encode_base64(config.public_key);
  values.device_name = config.device_name && !config.device_name->empty() ? *config.device_name : lookup_device_name();
  // The relay: a node always has a relay setting (default_relay_server yields one when the record
  // holds none), and server_relay_rule refuses the server's "udpRelayEndpoint" whenever one is
  // present, so a sync never changes the session's relay.
  values.public_endpoint = copy_of(state.public_endpoint).value_or("Unknown");
  const ServerHttpClient client(std::move(options));
  const std::string sync_url = fmt::format("{}/networks/sync", server_url);
  const std::string join_url = fmt::format("{}/networks/join", server_url);
  values.private_endpoint = private_endpoint_text(copy_of(state.listen_port));
  const std::optional<std::string> access_token = copy_of(state.access_token);

  // What an event lists from now on is newer than the answer: its removal leaves it.
  const std::uint64_t began_at = routing_table.generation();
  std::expected<HttpAnswer, HttpFailure> answer = std::unexpected(HttpFailure(HttpFailure::InvalidRequest, "not sent"));
  if (access_token) {
    answer = co_await client.post_json(sync_url, sync_request_body(*access_token, values), *access_token);
    if (answer && answer->status == 401) {
      if (const auto refresh_token = copy_of(state.refresh_token)) {
        log::info(log::kClientTarget, "{}Access token expired, attempting token refresh...", api_log_tag);
        const auto refreshed = co_await client.post_json(fmt::format("{}/networks/refresh-token", server_url),
                                                         refresh_token_request_body(RefreshTokenRequest{.public_key = values.public_key, .refresh_token = *refresh_token}));
        if (const auto new_token = refreshed_access_token(refreshed)) {
          replace(state.access_token, *new_token);
          log::info(log::kClientTarget, "{}Token refreshed successfully. Retrying sync...", api_log_tag);
          answer = co_await client.post_json(sync_url, sync_request_body(*new_token, values), *new_token);
        }
      }
    }
  } else {
    const JoinRequest join{.device_name = values.device_name,
                           .network_name = *config.network_name,
                           .password_hash = password,
                           .private_endpoint = values.private_endpoint,
                           .public_endpoint = values.public_endpoint,
                           .public_key = values.public_key};
    answer = co_await client.post_json(join_url, join_request_body(join));
  }

  if (!answer) {
    log::error(log::kClientTarget, "{}<-- POST {} (sync_peers) failed: {}", api_log_tag, url_for_log(sync_url), answer.error());
    if (answer.error().is_connect_failure()) {
      co_return std::unexpected(std::string(
          "Unable to connect to the network server. Please check your internet connection or the server address."));
    }
    co_return std::unexpected(internal_error(config_path, "sync_peers (request)", answer.error()));
  }
  log::info(log::kClientTarget, "{}<-- POST sync_peers status={}", api_log_tag, answer->status_text);

  if (!answer->is_success()) {
    if (answer->is_server_error()) {
      append_error_log(config_path, "sync_peers (server error)",
                       fmt::format("Status: {}, Body: {}", answer->status_text, quoted_body(answer->body)));
      co_return std::unexpected(std::string(kServerErrorSentence));
    }
    co_return std::unexpected(map_server_error(answer->body));
  }

  const auto json = parse_answer_json(*answer);
  if (!json) co_return std::unexpected(internal_error(config_path, "sync_peers (parse JSON)", json.error()));
  const JoinResponse response = read_join_response(*json);

  if (response.access_token) replace(state.access_token, *response.access_token);
  if (response.refresh_token) replace(state.refresh_token, *response.refresh_token);
  if (response.vpn_ip && response.device_name) {
    if (const auto own_vpn_ip = VpnIp::parse(*response.vpn_ip)) {
      routing_table.register_hostname(*own_vpn_ip, *response.device_name);
    }
  }

  if (!response.peers) {
    co_return std::unexpected(
        internal_error_text(config_path, "sync_peers (missing peers)", "No peers field in server response"));
  }
  const PeerFilingSession filing_session{
      .own_public_key = values.public_key,
      .own_public_endpoint = parse_socket_address(values.public_endpoint),
      .own_vpn_ip = response.vpn_ip ? VpnIp::parse(*response.vpn_ip) : std::nullopt,
      .routing_table = routing_table,
      .packet_encryptor = encryptor,
      .peer_names = state.peer_names,
      // Asked for each punch: a sync that outlives its session files the peers but punches none.
      .sender = [runtime = state.runtime]() -> std::shared_ptr<const SendPacketUseCase> {
        std::lock_guard guard(runtime->lock);
        if (!runtime->value) return nullptr;
        return runtime->value->pipeline.send_use_case;
      }};
  co_await reconcile_server_peers(*response.peers, filing_session, kSyncFiling, began_at);

  store_routes(config_path, routing_table);

  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const RouteEntry& route : routing_table.list_routes()) {
    entries.push_back(nlohmann::ordered_json::parse(peer_entry_json(route, state, routing_table).dump()));
  }
  if (response.vpn_ip) entries.push_back(self_entry(values, *response.vpn_ip));
  co_return entries;
}

}  // namespace vez
