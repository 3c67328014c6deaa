#include "vez/runtime/join_network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "vez/async/spawn.hpp"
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
#include "vez/runtime/adapter_gone_stop.hpp"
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
#include "vez/signaling/server_url.hpp"
#include "vez/transport/stun_client.hpp"
#include "vez/wintun/adapter_manager.hpp"

// The join reads as its stages, in order:
//
//   claim_join            refused while a session is stored or another join runs
//   prepare_identity      the working record and its secret key
//   open_transport        the socket, its endpoints, the public endpoint published
//   build_session_crypto  the key store, the encryptors and the routing table with its relay
//   register_at_server    the join exchange; from here on the server counts the device in (one
//                         that fails once the server may hold the device leaves the network)
//   bring_up_adapter      the adapter, its session and its network, under one guard that leaves
//                         the network again when any of it fails
//   save_joined_network   the network, its routes and the server used into the stored record
//   store_session_and_punch  the pipeline stored as the session, then the first punches
//   start_session_tasks   the session's background tasks
//
// A stage answers the user's sentence when it fails; nothing an earlier stage did is undone
// except as the guard says.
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

// Refused while a session is stored or another join runs; otherwise marks this one.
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

// ---- prepare_identity ----------------------------------------------------------------------

struct JoinIdentity {
  NodeConfig config;
  // Whether the record came from the file (else it is a fresh identity, not written yet).
  bool stored = false;
  // The server address the file held once the record was prepared (none with nothing stored):
  // the save compares with it to tell a change made while the join ran.
  std::optional<std::string> stored_server_url;
  SecretKey secret{};
};

// The stored record (migrated, and saved when that replaced anything) or a fresh identity that is
// not written yet. A record that cannot be read answers its load error and stays as it is.
std::expected<JoinIdentity, std::string> prepare_config(const std::filesystem::path& config_path) {
  auto config_lock = lock_config();
  auto loaded = load_config_file(config_path);
  if (!loaded) return std::unexpected(loaded.error().display());
  if (!*loaded) return JoinIdentity{.config = fresh_node_config()};
  JoinIdentity identity{.config = std::move(**loaded), .stored = true};
  identity.stored_server_url = identity.config.signaling_server_url;
  if (migrate_server_addresses(identity.config) && save_config_file(config_path, identity.config)) {
    identity.stored_server_url = identity.config.signaling_server_url;
  }
  return identity;
}

// The first 32 bytes of the record's secret. A stored key that is too short has a context of its
// own in the error log; a fresh one shares the decoding's.
std::expected<SecretKey, std::string> read_secret(const std::filesystem::path& config_path,
                                                  const std::string& private_key_base64, bool stored) {
  auto decoded = decode_base64(private_key_base64);
  if (!decoded) return std::unexpected(internal_error_text(config_path, "join_network (decode private key)", decoded.error()));
  SecretKey secret{};
  const bool too_short = decoded->size() < secret.size();
  if (!too_short) std::copy_n(decoded->begin(), secret.size(), secret.begin());
  secure_wipe(decoded->data(), decoded->size());
  if (too_short) {
    return std::unexpected(internal_error_text(
        config_path, stored ? "join_network (private key length)" : "join_network (decode private key)",
        "Decoded key too short"));
  }
  return secret;
}

// 2, 3: the working configuration and the secret key.
std::expected<JoinIdentity, std::string> prepare_identity(const std::filesystem::path& config_path) {
  auto prepared = prepare_config(config_path);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  JoinIdentity identity = std::move(*prepared);
  auto secret = read_secret(config_path, identity.config.private_key_base64, identity.stored);
  if (!secret) return std::unexpected(std::move(secret.error()));
  identity.secret = *secret;
  return identity;
}

// ---- open_transport ------------------------------------------------------------------------

struct JoinTransport {
  std::shared_ptr<UdpTransport> transport;
  std::uint16_t listen_port = kDefaultListenPort;
  Endpoint private_endpoint;
  // The private endpoint when STUN fails.
  Endpoint public_endpoint;
};

// 4 to 8: the transport (a failed first bind is not reported), the listen port and the private
// endpoint, the public endpoint by STUN; the public endpoint is published and the NAT detection
// started beside the join.
Task<std::expected<JoinTransport, std::string>> open_transport(const AppState& state, const JoinOptions& options) {
  auto bound = co_await UdpTransport::bind(options.listen_port);
  if (!bound) bound = co_await UdpTransport::bind(0);
  if (!bound) co_return std::unexpected(internal_error(state.config_path, "join_network (bind UDP transport)", bound.error()));
  JoinTransport opened{.transport = std::move(*bound)};

  const auto local = opened.transport->local_endpoint();
  opened.listen_port = local ? local->port() : kDefaultListenPort;
  replace(state.listen_port, opened.listen_port);
  opened.private_endpoint = local ? *local : Endpoint(boost::asio::ip::address_v4::any(), opened.listen_port);

  opened.public_endpoint = opened.private_endpoint;
  {
    StunClient stun(opened.transport, options.stun_servers);
    auto discovered = co_await stun.discover_public_endpoint();
    if (discovered) {
      opened.public_endpoint = *discovered;
    } else {
      log::warn(log::kClientTarget, "STUN Traversal Failed: {:?}. Falling back to local IP.", discovered.error());
    }
  }

  replace(state.public_endpoint, std::optional<std::string>(format_socket_address(opened.public_endpoint)));
  start_nat_detection(co_await boost::asio::this_coro::executor, opened.transport, state, options.stun_servers);
  co_return opened;
}

// ---- build_session_crypto ------------------------------------------------------------------

struct SessionCrypto {
  std::shared_ptr<PacketEncryptor> packet_encryptor;
  // The pipeline's own copy.
  std::shared_ptr<PacketEncryptor> pipeline_encryptor;
  std::shared_ptr<NoopPort> noop_port;
  RoutingTable routing_table;
};

// 9, 10: the session's key store and encryptors (the secret is wiped once the store holds it),
// and its routing table with the relay chosen.
Task<SessionCrypto> build_session_crypto(JoinIdentity& identity) {
  auto packet_encryptor = std::make_shared<PacketEncryptor>(KeyStore(identity.secret, identity.config.public_key));
  identity.secret.fill(0);
  auto pipeline_encryptor = std::make_shared<PacketEncryptor>(*packet_encryptor);
  SessionCrypto crypto{.packet_encryptor = std::move(packet_encryptor),
                       .pipeline_encryptor = std::move(pipeline_encryptor),
                       .noop_port = std::make_shared<NoopPort>(),
                       .routing_table = RoutingTable()};
  co_await choose_relay_endpoint(identity.config.udp_relay_server, crypto.routing_table);
  co_return crypto;
}

// ---- register_at_server --------------------------------------------------------------------

// Who the session is at the server; the session's tasks speak for it the same way.
struct JoinedMember {
  // The server address without blanks around it; the record keeps it as typed.
  std::string server_url;
  std::string public_key_text;
  std::string device_name;
  JoinedAddress address;
};

// The stop routine's disconnect, with its time limit, for a join that fails once the server may
// count the device as a member: posted before the join answers, so that the other peers do not
// keep listing and punching a member that never comes.
Task<void> leave_network(const JoinedMember& member, const std::string& network_name, const std::string& password,
                         const JoinOptions& options) {
  co_await post_disconnect(
      member.server_url,
      DisconnectRequest{.network_name = network_name, .password_hash = password, .public_key = member.public_key_text},
      options.http);
}

// 11: the join exchange; its answer's tokens, relay, names and peers go into the session. A
// failure after which the server may hold the device leaves the network again.
Task<std::expected<JoinedMember, std::string>> register_at_server(const AppState& state, const JoinIdentity& identity,
                                                                  const JoinTransport& opened,
                                                                  const SessionCrypto& crypto,
                                                                  const std::string& network_name,
                                                                  const std::string& password,
                                                                  const JoinOptions& options) {
  const NodeConfig& config = identity.config;
  JoinedMember member{
      .server_url = std::string(server_address_in_use(config.signaling_server_url)),
      .public_key_text = encode_base64(config.public_key),
      .device_name = config.device_name && !config.device_name->empty() ? *config.device_name : lookup_device_name(),
      .address = {}};
  JoinExchange exchange{
      .url = fmt::format("{}/networks/join", member.server_url),
      .request = JoinRequest{.device_name = member.device_name,
                             .network_name = network_name,
                             .password_hash = password,
                             .private_endpoint = format_socket_address(opened.private_endpoint),
                             .public_endpoint = format_socket_address(opened.public_endpoint),
                             .public_key = member.public_key_text},
      .own_public_endpoint = opened.public_endpoint,
      .relay_setting = config.udp_relay_server,
      .routing_table = crypto.routing_table,
      .packet_encryptor = crypto.packet_encryptor,
      .state = state,
      .http = options.http};
  auto joined = co_await run_join_exchange(std::move(exchange));
  if (!joined) {
    if (joined.error().may_have_joined) co_await leave_network(member, network_name, password, options);
    co_return std::unexpected(std::move(joined.error().sentence));
  }
  member.address = std::move(*joined);
  co_return member;
}

// ---- bring_up_adapter ----------------------------------------------------------------------

// 12, 13: the adapter, its packet session, then its address, packet size and firewall rules. An
// adapter whose session or network could not be set is released before the answer.
Task<std::expected<std::shared_ptr<AdapterManager>, std::string>> open_adapter(const AdapterNetworkSettings& settings,
                                                                                const std::filesystem::path& config_path,
                                                                                const JoinOptions& options) {
  auto created = options.driver_library
                     ? AdapterManager::create_adapter(settings.adapter_name, options.driver_library->string())
                     : AdapterManager::create_adapter(settings.adapter_name);
  if (!created) {
    append_error_log(config_path, "join_network (create adapter)",
                     fmt::format("Failed to create Wintun Adapter: {:?}", created.error()));
    co_return std::unexpected(std::string(kCreateAdapterFailedSentence));
  }
  std::shared_ptr<AdapterManager> adapter = std::move(*created);
  if (auto started = adapter->start_session(session_queue_count()); !started) {
    append_error_log(config_path, "join_network (start session)",
                     fmt::format("Failed to start Wintun session: {:?}", started.error()));
    adapter.reset();
    co_return std::unexpected(std::string(kStartSessionFailedSentence));
  }
  auto configured = co_await configure_adapter_network(settings, config_path);
  if (!configured) {
    adapter.reset();
    co_return std::unexpected(std::move(configured.error()));
  }
  co_return adapter;
}

// The guard of the stage: the server counts the device as a member since the join exchange, so a
// join that fails here leaves the network again (the stop routine's request) before it answers,
// and the other peers do not keep listing and punching a member that never comes.
Task<std::expected<std::shared_ptr<AdapterManager>, std::string>> bring_up_adapter(
    const AppState& state, const JoinIdentity& identity, const JoinTransport& opened, const JoinedMember& member,
    const std::string& network_name, const std::string& password, const JoinOptions& options) {
  const AdapterNetworkSettings settings{.adapter_name = fmt::format("RizoDiruvar-{}", network_name),
                                        .vpn_ip = member.address.vpn_ip,
                                        .mtu = identity.config.mtu.value_or(default_mtu),
                                        .listen_port = opened.listen_port};
  auto adapter = co_await open_adapter(settings, state.config_path, options);
  if (!adapter) co_await leave_network(member, network_name, password, options);
  co_return adapter;
}

// ---- save_joined_network -------------------------------------------------------------------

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

// 14: the joined network and its peers go into the record as it is stored now, read again under
// the configuration lock, so that a setting changed while the join ran (the settings stay
// editable meanwhile) is kept. The server address becomes the one the join used (a
// SIGNALING_SERVER_URL override included), so that the sync and the stop speak to the server the
// session joined, unless the stored address was changed meanwhile: that change wins. With nothing
// stored, the join's own record goes in; a join that began without a stored record also brings
// the identity it registered at the server, should a settings command have stored a fresh one
// meanwhile. A record that can no longer be read is never replaced. A stored record whose key
// pair changed meanwhile is not written: the join fails ("identity changed") rather than store the
// network under a key the server never saw.
enum class JoinSave { saved, identity_changed };

JoinSave save_joined_network(const std::filesystem::path& config_path, const JoinIdentity& identity,
                             const std::string& network_name, const std::string& password, const RoutingTable& table) {
  std::vector<RouteConfig> routes = route_configs(table);
  return with_config_lock([&] {
    auto stored = load_config_file(config_path);
    if (!stored) return JoinSave::saved;
    if (identity.stored && *stored &&
        ((*stored)->public_key != identity.config.public_key ||
         (*stored)->private_key_base64 != identity.config.private_key_base64)) {
      return JoinSave::identity_changed;
    }
    const std::optional<std::string> server_now =
        *stored ? std::optional((*stored)->signaling_server_url) : std::nullopt;
    NodeConfig saved = *stored ? std::move(**stored) : identity.config;
    if (!identity.stored) {
      saved.private_key_base64 = identity.config.private_key_base64;
      saved.public_key = identity.config.public_key;
    }
    if (server_now == identity.stored_server_url) saved.signaling_server_url = identity.config.signaling_server_url;
    saved.network_name = network_name;
    saved.network_password = password;
    saved.routes = std::move(routes);
    (void)save_config_file(config_path, saved);
    return JoinSave::saved;
  });
}

// ---- store_session_and_punch ---------------------------------------------------------------

struct FirstPunch {
  std::shared_ptr<SendPacketUseCase> send_use_case;
  PeerId peer_id;
  Endpoint endpoint;
};

// Every endpoint first, then every broadcast address, in the routes' order; results ignored.
Task<void> send_first_punches(std::vector<FirstPunch> punches) {
  for (const FirstPunch& punch : punches) {
    (void)co_await punch.send_use_case->execute(punch.peer_id, punch_payload, punch.endpoint);
  }
  for (const FirstPunch& punch : punches) {
    (void)co_await punch.send_use_case->execute(punch.peer_id, punch_payload, broadcast_destination(punch.endpoint));
  }
}

// 15, 16: the pipeline starts and is stored as the session (the pipeline is then the adapter's
// only holder); each listed endpoint gets a punch, and then one to the broadcast address at its
// port. The punches go out on a task of their own: the join does not wait for them, so its
// signaling session (started next) opens its WebSocket without waiting for a punch per member.
// Answers the session as its tasks own it.
Task<OwnSession> store_session_and_punch(const AppState& state, std::shared_ptr<AdapterManager> adapter,
                                         const JoinTransport& opened, const SessionCrypto& crypto) {
  EventLoopHandle handle = co_await start_event_loop(adapter, opened.transport, crypto.pipeline_encryptor,
                                                     crypto.noop_port, crypto.routing_table);
  adapter.reset();
  std::vector<FirstPunch> punches;
  std::optional<OwnSession> session;
  {
    std::lock_guard runtime(state.runtime->lock);
    for (const RouteEntry& route : handle.routing_table.list_routes()) {
      if (route.endpoint) punches.push_back(FirstPunch{handle.send_use_case, route.peer_id, *route.endpoint});
    }
    state.runtime->value.emplace(RunningSession{std::move(handle), crypto.packet_encryptor, opened.transport});
    session.emplace(state.runtime, state.runtime->value->id, state.runtime->value->pipeline.cancel_token);
  }
  spawn_task(co_await boost::asio::this_coro::executor, send_first_punches(std::move(punches)), "first punches");
  co_return std::move(*session);
}

// ---- start_session_tasks -------------------------------------------------------------------

// 17: the session's background tasks; each ends when the runtime cell no longer holds this session.
// Beside them, the stop that runs should the adapter go away under the session.
Task<void> start_session_tasks(const AppState& state, const OwnSession& session, const JoinIdentity& identity,
                               const JoinTransport& opened, const SessionCrypto& crypto, const JoinedMember& member,
                               const std::string& network_name, const std::string& password,
                               const JoinOptions& options) {
  const auto executor = co_await boost::asio::this_coro::executor;
  start_adapter_gone_stop(executor, state, session, options.http);
  start_relay_registration_task(executor, identity.config.public_key, session, crypto.routing_table, opened.transport);
  start_keepalive_task(executor, session);
  const SessionInputs inputs{.state = state,
                             .signaling_server_url = member.server_url,
                             .own_public_key = member.public_key_text,
                             .network_name = network_name,
                             .network_password = password,
                             .device_name = member.device_name,
                             .udp_relay_server = identity.config.udp_relay_server,
                             .initial_private_endpoint = opened.private_endpoint,
                             .transport = opened.transport,
                             .network_changes = std::make_shared<NetworkChangeSignal>(),
                             .own_vpn_ip = member.address.vpn_ip};
  start_signaling_session_task(
      executor, inputs, session,
      SignalingOptions{.timings = {}, .stun_servers = options.stun_servers, .http = options.http, .socket = options.socket});
  start_network_change_task(executor, inputs,
                            session,
                            NetworkChangeOptions{.debounce = address_change_debounce,
                                                 .stun_servers = options.stun_servers,
                                                 .http = options.http,
                                                 .wait_for_change = {}});
}

}  // namespace

Task<std::expected<std::string, std::string>> join_network(AppState state, std::string network_name,
                                                            std::string password, JoinOptions options) {
  if (!claim_join(state)) co_return std::unexpected(std::string(kAlreadyActiveSentence));
  const JoinInProgress in_progress(state.join_in_progress);

  auto identity = prepare_identity(state.config_path);
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  auto opened = co_await open_transport(state, options);
  if (!opened) {
    identity->secret.fill(0);
    co_return std::unexpected(std::move(opened.error()));
  }

  const SessionCrypto crypto = co_await build_session_crypto(*identity);

  auto member = co_await register_at_server(state, *identity, *opened, crypto, network_name, password, options);
  if (!member) co_return std::unexpected(std::move(member.error()));

  auto adapter = co_await bring_up_adapter(state, *identity, *opened, *member, network_name, password, options);
  if (!adapter) co_return std::unexpected(std::move(adapter.error()));

  if (save_joined_network(state.config_path, *identity, network_name, password, crypto.routing_table) ==
      JoinSave::identity_changed) {
    adapter->reset();  // its address and rules go with it
    co_await leave_network(*member, network_name, password, options);
    co_return std::unexpected(internal_error_text(state.config_path, "join_network (identity changed)",
                                                  "The stored key pair changed while the join ran"));
  }

  const OwnSession session = co_await store_session_and_punch(state, std::move(*adapter), *opened, crypto);
  co_await start_session_tasks(state, session, *identity, *opened, crypto, *member, network_name, password, options);

  co_return fmt::format("Connected to network {} (Network IP: {})", network_name, member->address.text);
}

}  // namespace vez
