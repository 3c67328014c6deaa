#include "vez/runtime/join_network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/config/device_name.hpp"
#include "vez/config/load_config.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/adapter_network_configurator.hpp"
#include "vez/runtime/hole_punch.hpp"
#include "vez/runtime/join_exchange.hpp"
#include "vez/runtime/keepalive_task.hpp"
#include "vez/runtime/nat_detection_task.hpp"
#include "vez/runtime/network_change_task.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/runtime/relay_endpoint.hpp"
#include "vez/runtime/relay_registration_task.hpp"
#include "vez/runtime/signaling_session_task.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/services/error_log.hpp"
#include "vez/transport/stun_client.hpp"
#include "vez/wintun/adapter_manager.hpp"
#include "vez/signaling/server_url.hpp"

namespace vez {
namespace {


// Clears the join's "in progress" mark however the join ends.
class JoinInProgress {
 public:
  explicit JoinInProgress(SharedCell<bool> cell) : cell_(std::move(cell)) {}
  JoinInProgress(const JoinInProgress&) = delete;
  JoinInProgress& operator=(const JoinInProgress&) = delete;
  ~JoinInProgress() { replace(cell_, false); }

 private:
  SharedCell<bool> cell_;
};

// Step 1: refused while a session is stored or another join runs; otherwise marks this one.
// Lock order: join_in_progress, then runtime.
bool claim_join(const AppState& state) {
  std::lock_guard in_progress(state.join_in_progress->lock);
  if (state.join_in_progress->value) return false;
  {
    std::lock_guard runtime(state.runtime->lock);
    if (state.runtime->value) return false;
  }
  state.join_in_progress->value = true;
  return true;
}

// Step 2: the stored record (migrated, and saved when that replaced anything) or a fresh identity
// that is not written yet. A record that cannot be read answers its load error and stays as it is.
std::expected<std::pair<NodeConfig, bool>, std::string> prepare_config(const std::filesystem::path& config_path) {
  auto config_lock = lock_config();
  auto loaded = load_config_file(config_path);
  if (!loaded) return std::unexpected(loaded.error().display());
  if (!*loaded) return std::pair{fresh_node_config(), false};
  NodeConfig config = std::move(**loaded);
  if (migrate_server_addresses(config)) (void)save_config_file(config_path, config);
  return std::pair{std::move(config), true};
}

// Step 3: the first 32 bytes of the stored secret.
std::expected<SecretKey, std::string> stored_secret(const std::filesystem::path& config_path,
                                                    const std::string& private_key_base64) {
  auto decoded = decode_base64(private_key_base64);
  if (!decoded) return std::unexpected(internal_error_text(config_path, "join_network (decode private key)", decoded.error()));
  SecretKey secret{};
  const bool too_short = decoded->size() < secret.size();
  if (!too_short) std::copy_n(decoded->begin(), secret.size(), secret.begin());
  secure_wipe(decoded->data(), decoded->size());
  if (too_short) return std::unexpected(internal_error_text(config_path, "join_network (private key length)", "Decoded key too short"));
  return secret;
}

// Step 14: the joined network and its peers go into the record as it is stored now, read again
// under the configuration lock, so that a setting changed while the join ran (the settings stay
// editable meanwhile) is kept. With nothing stored, the join's own record goes in; a join that
// began without a stored record also brings the identity it registered at the server, should a
// settings command have stored a fresh one meanwhile. A record that can no longer be read is
// never replaced.
void save_joined_network(const std::filesystem::path& config_path, const NodeConfig& prepared, bool was_stored,
                         const std::string& network_name, const std::string& password,
                         std::vector<RouteConfig> routes) {
  with_config_lock([&] {
    auto stored = load_config_file(config_path);
    if (!stored) return;
    NodeConfig saved = *stored ? std::move(**stored) : prepared;
    if (!was_stored) {
      saved.private_key_base64 = prepared.private_key_base64;
      saved.public_key = prepared.public_key;
    }
    saved.network_name = network_name;
    saved.network_password = password;
    saved.routes = std::move(routes);
    (void)save_config_file(config_path, saved);
  });
}

std::vector<RouteConfig> route_configs(const RoutingTable& table) {
  std::vector<RouteConfig> routes;
  for (RouteEntry& entry : table.list_routes()) {
    routes.push_back(RouteConfig{.vpn_ip = entry.vpn_ip,
                                 .peer_id = entry.peer_id,
                                 .pub_key = std::move(entry.public_key),
                                 .endpoint = entry.endpoint});
  }
  return routes;
}

struct FirstPunch {
  std::shared_ptr<SendPacketUseCase> send_use_case;
  PeerId peer_id;
  Endpoint endpoint;
};

}  // namespace

Task<std::expected<std::string, std::string>> join_network(AppState state, std::string network_name,
                                                            std::string password, JoinOptions options) {
  if (!claim_join(state)) co_return std::unexpected(std::string(kAlreadyActiveSentence));
  const JoinInProgress in_progress(state.join_in_progress);
  const std::filesystem::path& config_path = state.config_path;

  // 2, 3: the working configuration and the secret key.
  auto prepared = prepare_config(config_path);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  NodeConfig config = std::move(prepared->first);
  const bool stored = prepared->second;
  SecretKey secret{};
  if (stored) {
    auto decoded = stored_secret(config_path, config.private_key_base64);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    secret = *decoded;
  } else {
    auto decoded = decode_base64(config.private_key_base64);
    if (!decoded || decoded->size() < secret.size()) {
      co_return std::unexpected(internal_error_text(config_path, "join_network (decode private key)",
                                                    decoded ? "Decoded key too short" : decoded.error()));
    }
    std::copy_n(decoded->begin(), secret.size(), secret.begin());
    secure_wipe(decoded->data(), decoded->size());
  }

  // 4: the transport; a failed first bind is not reported.
  auto bound = co_await UdpTransport::bind(options.listen_port);
  if (!bound) bound = co_await UdpTransport::bind(0);
  if (!bound) {
    co_return std::unexpected(internal_error(config_path, "join_network (bind UDP transport)", bound.error()));
  }
  const std::shared_ptr<UdpTransport> transport = std::move(*bound);

  // 5, 6: listen port and private endpoint.
  const auto local = transport->local_endpoint();
  const std::uint16_t listen_port = local ? local->port() : kDefaultListenPort;
  replace(state.listen_port, listen_port);
  const Endpoint private_endpoint =
      local ? *local : Endpoint(boost::asio::ip::address_v4::any(), listen_port);

  // 7: the public endpoint, the private one when STUN fails.
  Endpoint public_endpoint = private_endpoint;
  {
    StunClient stun(transport, options.stun_servers);
    auto discovered = co_await stun.discover_public_endpoint();
    if (discovered) {
      public_endpoint = *discovered;
    } else {
      log::warn(log::kClientTarget, "STUN Traversal Failed: {:?}. Falling back to local IP.", discovered.error());
    }
  }

  // 8: publish, and detect the NAT type beside the join.
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::string public_endpoint_text = format_socket_address(public_endpoint);
  replace(state.public_endpoint, std::optional<std::string>(public_endpoint_text));
  start_nat_detection(executor, transport, state, options.stun_servers);

  // 9: the session's key store, encryptors and routing table.
  auto packet_encryptor = std::make_shared<PacketEncryptor>(KeyStore(secret, config.public_key));
  auto pipeline_encryptor = std::make_shared<PacketEncryptor>(*packet_encryptor);
  auto noop_port = std::make_shared<NoopPort>();
  RoutingTable routing_table;

  // 10: the relay.
  co_await choose_relay_endpoint(config.udp_relay_server, routing_table);

  // 11: the join exchange. The server address is used without blanks around it; the record keeps
  // it as typed.
  const std::string server_url(server_address_in_use(config.signaling_server_url));
  const std::string public_key_text = encode_base64(config.public_key);
  const std::string device_name =
      config.device_name && !config.device_name->empty() ? *config.device_name : lookup_device_name();
  JoinExchange exchange{
      .url = fmt::format("{}/networks/join", server_url),
      .request = JoinRequest{.device_name = device_name,
                             .network_name = network_name,
                             .password_hash = password,
                             .private_endpoint = format_socket_address(private_endpoint),
                             .public_endpoint = public_endpoint_text,
                             .public_key = public_key_text},
      .own_public_endpoint = public_endpoint,
      .relay_setting = config.udp_relay_server,
      .routing_table = routing_table,
      .packet_encryptor = packet_encryptor,
      .state = state,
      .http = options.http};
  auto joined = co_await run_join_exchange(std::move(exchange));
  if (!joined) co_return std::unexpected(std::move(joined.error()));

  // From here on the server counts the device as a member. A join that fails now leaves the
  // network again before it answers (the stop routine's request), so that the other peers do not
  // keep listing and punching a member that never comes.
  const auto leave_network = [&] {
    return post_disconnect(config.signaling_server_url,
                           DisconnectRequest{.network_name = network_name,
                                             .password_hash = password,
                                             .public_key = public_key_text},
                           options.http);
  };

  // 12: the adapter and its packet session.
  const std::string adapter_name = fmt::format("RizoDiruvar-{}", network_name);
  auto created = options.driver_library
                     ? AdapterManager::create_adapter(adapter_name, options.driver_library->string())
                     : AdapterManager::create_adapter(adapter_name);
  if (!created) {
    append_error_log(config_path, "join_network (create adapter)",
                     fmt::format("Failed to create Wintun Adapter: {:?}", created.error()));
    co_await leave_network();
    co_return std::unexpected(std::string(kCreateAdapterFailedSentence));
  }
  std::shared_ptr<AdapterManager> adapter = std::move(*created);
  if (auto started = adapter->start_session(); !started) {
    append_error_log(config_path, "join_network (start session)",
                     fmt::format("Failed to start Wintun session: {:?}", started.error()));
    adapter.reset();
    co_await leave_network();
    co_return std::unexpected(std::string(kStartSessionFailedSentence));
  }

  // 13: the adapter's address, packet size and firewall rules.
  auto configured = co_await configure_adapter_network(
      AdapterNetworkSettings{.adapter_name = adapter_name,
                             .vpn_ip = joined->vpn_ip,
                             .mtu = config.mtu.value_or(default_mtu),
                             .listen_port = listen_port},
      config_path);
  if (!configured) {
    adapter.reset();
    co_await leave_network();
    co_return std::unexpected(std::move(configured.error()));
  }

  // 14: the network name, the password and the routes into the stored record.
  save_joined_network(config_path, config, stored, network_name, password, route_configs(routing_table));

  // 15: the pipeline, stored as the session.
  EventLoopHandle handle = co_await start_event_loop(adapter, transport, pipeline_encryptor, noop_port, routing_table);
  adapter.reset();
  std::vector<FirstPunch> punches;
  std::optional<OwnSession> session;
  {
    std::lock_guard runtime(state.runtime->lock);
    for (const RouteEntry& route : handle.routing_table.list_routes()) {
      if (route.endpoint) punches.push_back(FirstPunch{handle.send_use_case, route.peer_id, *route.endpoint});
    }
    state.runtime->value.emplace(RunningSession{std::move(handle), packet_encryptor, transport});
    session.emplace(state.runtime, state.runtime->value->id, state.runtime->value->pipeline.cancel_token);
  }

  // 16: the first punches, to each endpoint and then to the broadcast address at its port.
  for (const FirstPunch& punch : punches) {
    (void)co_await punch.send_use_case->execute(punch.peer_id, punch_payload, punch.endpoint);
  }
  for (const FirstPunch& punch : punches) {
    (void)co_await punch.send_use_case->execute(punch.peer_id, punch_payload, broadcast_destination(punch.endpoint));
  }

  // 17: the session's background tasks; each ends when the runtime cell no longer holds this session.
  start_relay_registration_task(executor, config.public_key, *session, routing_table, transport);
  start_keepalive_task(executor, *session);
  start_signaling_session_task(
      executor,
      SignalingSessionInputs{.state = state,
                             .signaling_server_url = server_url,
                             .own_public_key = public_key_text,
                             .network_name = network_name,
                             .network_password = password,
                             .device_name = device_name,
                             .udp_relay_server = config.udp_relay_server,
                             .initial_private_endpoint = private_endpoint,
                             .transport = transport},
      *session,
      SignalingOptions{.timings = {}, .stun_servers = options.stun_servers, .http = options.http, .socket = options.socket});
  start_network_change_task(executor,
                            NetworkChangeInputs{.signaling_server_url = server_url,
                                                .network_name = network_name,
                                                .network_password = password,
                                                .own_public_key = public_key_text,
                                                .device_name = device_name,
                                                .initial_private_endpoint = private_endpoint,
                                                .state = state,
                                                .transport = transport},
                            *session,
                            NetworkChangeOptions{.debounce = address_change_debounce,
                                                 .stun_servers = options.stun_servers,
                                                 .http = options.http,
                                                 .wait_for_change = {}});

  co_return fmt::format("Connected to network {} (Network IP: {})", network_name, joined->text);
}

}  // namespace vez
