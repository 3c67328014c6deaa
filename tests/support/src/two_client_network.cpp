/*
 * Builds a small internet out of network namespaces and runs two clients in it. A middle router
 * joins the server's subnet to the clients, which hang on it directly, behind a home router each,
 * or behind one they share. build sets up the links first, then the network server, relay and STUN
 * server, and last the client configurations, which need the addresses and ports of those servers.
 * Client drivers start only on demand, through start_client or join. Tests can then cut and
 * restore the direct UDP path at the middle router while the relay stays reachable.
 */
#include "vez/test_support/two_client_network.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "vez/config/config_json.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/crypto/key_pair.hpp"

namespace vez::test_support {
namespace {

constexpr const char* kServerAddress = "10.210.0.2";
constexpr const char* kRouterServerSide = "10.210.0.1/24";
constexpr std::array<const char*, 2> kNames{"a", "b"};
constexpr const char* kConfigFileName = "vizara-vez-config.json";

// The middle router's side of client i's link, and the client's (or its home router's) side.
std::string middle_subnet(int client) { return "10.210." + std::to_string(client + 1) + ".0/24"; }
std::string middle_router_cidr(int client) { return "10.210." + std::to_string(client + 1) + ".1/24"; }
std::string middle_member_cidr(int client) { return "10.210." + std::to_string(client + 1) + ".2/24"; }
// The home subnets differ by client as well, so that a shared home router can hold both, one on
// each of its lan interfaces.
std::string home_router_cidr(int client) { return "192.168." + std::to_string(client + 1) + ".1/24"; }
std::string home_member_cidr(int client) { return "192.168." + std::to_string(client + 1) + ".2/24"; }

// Looks in fixed folders instead of PATH, so tools in the sbin folders are found even when the
// user's PATH leaves those out.
bool program_found(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Gives the first reason why the network cannot be built here, or nullopt when nothing stands in
// the way.
std::optional<std::string> TwoClientNetwork::unavailable() {
  if (auto why = netns_unavailable(true)) return why;
  for (const char* program : {"nft", "ping", "ss", "env"}) {
    if (!program_found(program)) return std::string(program) + " is not installed (scripts/setup installs it)";
  }
  if (!fixtures::turnserver_available()) return "turnserver (coturn) is not installed (scripts/setup installs it)";
  return std::nullopt;
}

std::expected<std::unique_ptr<TwoClientNetwork>, std::string> TwoClientNetwork::create(Options options) {
  std::unique_ptr<TwoClientNetwork> network(new TwoClientNetwork());
  // When a step fails, the half-built network is destroyed on return, and its destructor takes
  // down whatever was already made.
  if (auto built = network->build(options); !built) return std::unexpected(built.error());
  return network;
}

std::expected<void, std::string> TwoClientNetwork::build(Options options) {
  placement_ = options.placement;
  // Trusting the test CA has a meaning only with HTTPS; start_client reads this flag to decide on
  // --ca-file.
  trust_test_ca_ = options.https && options.trust_test_ca;
  std::string folder = (std::filesystem::temp_directory_path() / "vez-two-clients-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X in place, so folder holds the real path
  // afterwards. root_folder_ is set only after success, and the destructor takes an empty one to
  // mean there is nothing to delete.
  if (mkdtemp(folder.data()) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  root_folder_ = folder;

  auto router = Router::create("vezmid");
  if (!router) return std::unexpected(router.error());
  router_.emplace(std::move(*router));
  auto server_ns = NetworkNamespace::create("vezsrv");
  if (!server_ns) return std::unexpected(server_ns.error());
  server_ns_.emplace(std::move(*server_ns));
  if (auto linked = router_->attach(*server_ns_, {"srv", kRouterServerSide, "eth0", std::string(kServerAddress) + "/24"});
      !linked) {
    return linked;
  }

  if (placement_ == Placement::behind_one_nat) {
    auto home = Router::create("veznat");
    if (!home) return std::unexpected(home.error());
    shared_home_router_.emplace(std::move(*home));
    if (auto linked = router_->attach(shared_home_router_->ns(), {"home", middle_router_cidr(0), "wan", middle_member_cidr(0)});
        !linked) {
      return linked;
    }
    if (auto masqueraded = shared_home_router_->masquerade_out_of("wan"); !masqueraded) return masqueraded;
  }
  for (int i = 0; i < 2; ++i) {
    Client& client = clients_[i];
    auto ns = NetworkNamespace::create(std::string("vezcl") + kNames[i]);
    if (!ns) return std::unexpected(ns.error());
    client.ns.emplace(std::move(*ns));
    const std::string to_client = std::string("cl") + kNames[i];
    std::expected<void, std::string> linked;
    switch (placement_) {
      case Placement::routed:
        linked = router_->attach(*client.ns, {to_client, middle_router_cidr(i), "eth0", middle_member_cidr(i)});
        break;
      case Placement::behind_own_nats: {
        auto home = Router::create(std::string("veznat") + kNames[i]);
        if (!home) return std::unexpected(home.error());
        client.home_router.emplace(std::move(*home));
        linked = router_->attach(client.home_router->ns(), {to_client, middle_router_cidr(i), "wan", middle_member_cidr(i)});
        if (linked) linked = client.home_router->attach(*client.ns, {"lan", home_router_cidr(i), "eth0", home_member_cidr(i)});
        if (linked) linked = client.home_router->masquerade_out_of("wan");
        break;
      }
      case Placement::behind_one_nat:
        // Both links end in the same router namespace, so their interfaces need different names,
        // lana and lanb.
        linked = shared_home_router_->attach(*client.ns, {"lan" + std::string(kNames[i]), home_router_cidr(i), "eth0",
                                                          home_member_cidr(i)});
        break;
    }
    if (!linked) return linked;
  }

  fixtures::NetworkServer::Options server_options;
  server_options.address = kServerAddress;
  server_options.netns = server_ns_->name();
  server_options.networks = {{kNetworkName, kNetworkPassword}};
  server_options.tls = options.https;
  auto server = fixtures::NetworkServer::start(server_options);
  if (!server) return std::unexpected("network server: " + server.error());
  server_ = std::move(*server);

  // The relay is given port 0 and prints the port it really uses as its first line. That line has
  // to be read before relay_endpoint can give a usable address.
  relay_ = fixtures::FixtureProcess::start({"ip", "netns", "exec", server_ns_->name(), fixtures::udp_relay_path(),
                                            kServerAddress, "0"});
  if (!relay_) return std::unexpected("cannot start the relay");
  const auto port_line = relay_->read_line(std::chrono::seconds(20));
  if (!port_line) return std::unexpected("the relay did not print its port");
  // from_chars reports a text without leading digits or a number too large for the port's type;
  // zero is refused as well, since no client could send to it.
  const auto parsed = std::from_chars(port_line->data(), port_line->data() + port_line->size(), relay_port_);
  if (parsed.ec != std::errc() || relay_port_ == 0) return std::unexpected("the relay printed no port: " + *port_line);

  auto stun = fixtures::StunServer::start({.addresses = {kServerAddress}, .port = 0, .netns = server_ns_->name(),
                                           .ready_timeout = std::chrono::seconds(20)});
  if (!stun) return std::unexpected("STUN server: " + stun.error());
  stun_ = std::move(*stun);

  // Runs after the servers are up, because each configuration carries the server's URL and the
  // relay's port.
  for (int i = 0; i < 2; ++i) {
    Client& client = clients_[i];
    client.device_name = std::string("client-") + kNames[i];
    client.folder = root_folder_ / kNames[i];
    std::filesystem::create_directories(client.folder);
    const KeyPair keys = generate_keypair();
    // Kept in the same base64 form as in the server's connection list, where signaling_connections
    // looks for it.
    client.public_key = encode_base64(keys.public_key);
    NodeConfig config = new_node_config(encode_base64(keys.secret), keys.public_key);
    config.signaling_server_url = options.https ? server_->https_url() : server_->base_url();
    config.udp_relay_server = relay_endpoint();
    config.device_name = client.device_name;
    // Written as plain JSON: the driver seals it on its first load, with the data-protection key
    // of the client's own folder.
    const auto text = write_config_json(config);
    if (!text) return std::unexpected("cannot write the configuration of client " + std::string(kNames[i]) + ": " + text.error());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the check below and before a driver reads it.
    std::ofstream(client.folder / kConfigFileName, std::ios::binary) << *text;
    if (!std::filesystem::exists(client.folder / kConfigFileName)) {
      return std::unexpected("cannot store the configuration of client " + std::string(kNames[i]));
    }
  }
  return {};
}

// The order matters: clients go first, while their servers still exist, then the servers, and only
// then the namespaces they ran in. Members that were never filled reset to nothing, so a network
// whose build stopped halfway can pass through here too.
TwoClientNetwork::~TwoClientNetwork() {
  for (Client& client : clients_) client.driver.reset();
  stun_.reset();
  relay_.reset();
  server_.reset();
  for (Client& client : clients_) {
    client.ns.reset();
    client.home_router.reset();
  }
  shared_home_router_.reset();
  server_ns_.reset();
  router_.reset();
  if (!root_folder_.empty()) {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, and an exception
    // leaving a destructor would end the test program.
    std::filesystem::remove_all(root_folder_, ignored);
  }
}

std::string TwoClientNetwork::client_address(int client) const {
  return address_of(placement_ == Placement::routed ? middle_member_cidr(client) : home_member_cidr(client));
}

std::string TwoClientNetwork::public_address(int client) const {
  return address_of(middle_member_cidr(placement_ == Placement::behind_one_nat ? 0 : client));
}

// Starting a client that already runs returns the running driver. The network keeps ownership, so
// the pointer is valid only until stop_client or the destructor. An index out of range throws from
// at.
std::expected<CommandDriver*, std::string> TwoClientNetwork::start_client(int client) {
  Client& side = clients_.at(client);
  if (side.driver) return side.driver.get();
  std::vector<std::string> args = {"--stun", stun_endpoint()};
  if (trust_test_ca_) args.insert(args.end(), {"--ca-file", server_->ca_file()});
  // XDG_CONFIG_HOME points into the client's folder, so the two clients share no per-user
  // configuration with each other or with the person running the tests.
  auto driver = CommandDriver::start({.folder = side.folder,
                                      .netns = side.ns->name(),
                                      .extra_args = std::move(args),
                                      .environment = {{"XDG_CONFIG_HOME", (side.folder / "xdg").string()}},
                                      .ready_timeout = std::chrono::seconds(20)});
  if (!driver) return std::unexpected(driver.error());
  side.driver = std::move(*driver);
  return side.driver.get();
}

std::string TwoClientNetwork::driver_logs() const {
  // The pipeline logs every packet; those lines would bury the rest.
  constexpr std::size_t kLastLines = 150;
  std::string text;
  for (int i = 0; i < 2; ++i) {
    // A stopped client has no driver any more and so no log here; collect the logs before
    // stop_client.
    if (!clients_[i].driver) continue;
    std::vector<std::string> kept;
    std::istringstream lines(clients_[i].driver->log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Sent VPN packet") == std::string::npos && line.find("Received valid packet") == std::string::npos) {
        kept.push_back(std::move(line));
      }
    }
    text += "\n--- client " + std::string(kNames[i]) + " (its last lines but the per-packet ones) ---\n";
    // Packet lines are already gone, so they do not use up the limit. With 400 kept lines the
    // output starts at index 250, with 90 at 0; the size is compared first because the unsigned
    // subtraction would wrap.
    for (std::size_t k = kept.size() > kLastLines ? kept.size() - kLastLines : 0; k < kept.size(); ++k) {
      text += kept[k] + "\n";
    }
  }
  return text;
}

// Returns nullopt when no driver runs. The folder and its configuration stay, so start_client can
// bring the same client back with the same keys.
std::optional<int> TwoClientNetwork::stop_client(int client) {
  Client& side = clients_.at(client);
  if (!side.driver) return std::nullopt;
  auto code = side.driver->finish();
  side.driver.reset();
  return code;
}

std::string TwoClientNetwork::relay_endpoint() const {
  return std::string(kServerAddress) + ":" + std::to_string(relay_port_);
}

std::string TwoClientNetwork::stun_endpoint() const { return stun_->endpoint_text(); }

std::expected<void, std::string> TwoClientNetwork::drop_direct_path() const {
  if (placement_ == Placement::behind_one_nat) {
    return std::unexpected("behind one home router the clients' direct path does not cross the middle router");
  }
  // Home routers masquerade, so the middle router sees middle subnet addresses in both remaining
  // placements. Only UDP between the two clients is dropped; the relay sits in the server's subnet
  // and can still carry their traffic.
  return router_->drop_between(middle_subnet(0), middle_subnet(1), Router::Traffic::udp);
}

std::expected<void, std::string> TwoClientNetwork::restore_direct_path() const { return router_->accept_all(); }

// Starts the driver if needed and returns the client's VPN address. A text answer that lacks the
// success form is handed back as the error.
std::expected<std::string, std::string> TwoClientNetwork::join(int client) {
  auto driver = start_client(client);
  if (!driver) return std::unexpected(driver.error());
  const CommandAnswer answer = (*driver)->call("join_network", join_arguments());
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_string()) return std::unexpected("join_network answered " + answer->dump());
  const auto vpn_ip = vpn_ip_in(answer->get<std::string>());
  if (!vpn_ip) return std::unexpected(answer->get<std::string>());
  return *vpn_ip;
}

std::expected<std::array<std::string, 2>, std::string> TwoClientNetwork::join_both() {
  std::array<std::string, 2> vpn_ips;
  for (int i = 0; i < 2; ++i) {
    auto joined = join(i);
    if (!joined) return std::unexpected("client " + std::string(kNames[i]) + ": " + joined.error());
    vpn_ips[i] = *joined;
    // Waits before the next client joins, so client 0 already has its signaling WebSocket open
    // when client 1 enters the network.
    if (!wait_for_signaling(i)) {
      return std::unexpected("client " + std::string(kNames[i]) + " opened no signaling WebSocket:\n" +
                             clients_[i].driver->log());
    }
  }
  return vpn_ips;
}

int TwoClientNetwork::signaling_connections(int client) {
  int count = 0;
  for (const auto& connection : server_->control("ws_connections").at("connections")) {
    // An entry without a publicKey counts as an empty text and so does not match the client's key.
    if (connection.value("publicKey", "") == clients_.at(client).public_key) ++count;
  }
  return count;
}

bool TwoClientNetwork::wait_for_signaling(int client, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is taken before the clock is checked, so even a limit of zero asks the server once.
  while (signaling_connections(client) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::optional<std::string> TwoClientNetwork::vpn_ip_in(const std::string& answer) {
  const std::string prefix = std::string("Connected to network ") + kNetworkName + " (Network IP: ";
  if (!answer.starts_with(prefix) || !answer.ends_with(")") || answer.size() <= prefix.size() + 1) return std::nullopt;
  return answer.substr(prefix.size(), answer.size() - prefix.size() - 1);
}

// The same name and password that build gave to the network server; they must stay equal for a
// join to succeed.
nlohmann::json TwoClientNetwork::join_arguments() {
  return {{"networkName", kNetworkName}, {"password", kNetworkPassword}};
}

}  // namespace vez::test_support
