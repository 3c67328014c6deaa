#pragma once
// Two real clients on a network of namespaces, for end-to-end tests:
//
//                 server namespace 10.210.0.2: test network server, udp_relay, coturn (STUN)
//                         |
//   client a --- router 10.210.0.1 --- client b
//   10.210.1.2                         10.210.2.2
//
// Placement::behind_own_nats puts each client behind a home router of its own that masquerades
// it: the client is 192.168.1.2 (a) or 192.168.2.2 (b) on that router's LAN, and the router
// faces the middle router as 10.210.1.2 or 10.210.2.2, the client's public address. A datagram
// from outside then reaches a client only through a mapping that the client's own datagrams
// opened, which is what hole punching is for. Placement::behind_one_nat puts both behind one
// home router (a on its LAN 192.168.1.0/24, b on 192.168.2.0/24, public address 10.210.1.2 for
// both): the clients share a public address and meet at their private ones.
//
// Each client has a folder of its own with a stored identity (a fresh key pair, the device name
// "client-a" or "client-b") whose server URL is the test server's and whose relay setting is the
// relay's endpoint, and the data-protection key that seals it; `start_client` runs a
// vez_command_driver for it inside its namespace, with the test STUN server (and the test CA when
// the clients reach the server over HTTPS). The network "testnet" with the password "testpass" exists on the server.
//
// `drop_direct_path` makes the middle router drop UDP between the two clients' sides (the server
// namespace stays reachable; refused behind one home router, where the direct path does not
// cross it), `restore_direct_path` lets it through again.
//
// Destroying the object ends the drivers first (their input closed, so each runs its exit stop
// while the server still answers), then the servers, then the namespaces, and removes the
// folders.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vez/fixtures/fixture_process.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/fixtures/stun_server.hpp"
#include "vez/test_support/command_driver.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/router.hpp"

namespace vez::test_support {

class TwoClientNetwork {
 public:
  enum class Placement { routed, behind_own_nats, behind_one_nat };
  struct Options {
    Placement placement = Placement::routed;
    // The clients' server URL is the server's HTTPS listener whose certificate the test CA
    // signed; with `trust_test_ca` each driver is given that CA with --ca-file.
    bool https = false;
    bool trust_test_ca = true;
  };
  static constexpr const char* kNetworkName = "testnet";
  static constexpr const char* kNetworkPassword = "testpass";

  // Why the topology cannot be built here (not root, no TUN, a missing program), or none.
  static std::optional<std::string> unavailable();
  static std::expected<std::unique_ptr<TwoClientNetwork>, std::string> create(Options options);

  TwoClientNetwork(const TwoClientNetwork&) = delete;
  TwoClientNetwork& operator=(const TwoClientNetwork&) = delete;
  ~TwoClientNetwork();

  // Clients are 0 (a) and 1 (b).
  const NetworkNamespace& client_ns(int client) const { return *clients_.at(client).ns; }
  // The client's address in its own namespace, and the address the server sees it at.
  std::string client_address(int client) const;
  std::string public_address(int client) const;
  const std::string& device_name(int client) const { return clients_.at(client).device_name; }
  // Base64 of the client's stored public key.
  const std::string& public_key(int client) const { return clients_.at(client).public_key; }
  const std::filesystem::path& folder(int client) const { return clients_.at(client).folder; }

  // Starts the client's driver (once); the driver, or why it did not start.
  std::expected<CommandDriver*, std::string> start_client(int client);
  CommandDriver* driver(int client) const { return clients_.at(client).driver.get(); }
  // The log lines of every driver started, for failure messages.
  std::string driver_logs() const;
  // Ends the client's driver (its input closed, so it runs the exit stop); its exit code.
  std::optional<int> stop_client(int client);

  // The client joins the test network through its driver (started first when needed): the VPN
  // address of the success text "Connected to network testnet (Network IP: {})", or the answer
  // that came instead.
  std::expected<std::string, std::string> join(int client);
  // Both join, a first. Each join then waits for the client's signaling WebSocket at the server,
  // so that a hears of b's arrival in real time. The two VPN addresses.
  std::expected<std::array<std::string, 2>, std::string> join_both();
  // The client's signaling WebSockets open at the server now.
  int signaling_connections(int client);
  bool wait_for_signaling(int client, std::chrono::milliseconds limit = std::chrono::seconds(30));

  fixtures::NetworkServer& server() { return *server_; }
  const NetworkNamespace& server_ns() const { return *server_ns_; }
  const Router& router() const { return *router_; }
  std::string relay_endpoint() const;
  std::string stun_endpoint() const;

  std::expected<void, std::string> drop_direct_path() const;
  std::expected<void, std::string> restore_direct_path() const;

  // The `join_network` arguments for the test network, and the VPN address in its success text
  // (none when `answer` is not that text).
  static nlohmann::json join_arguments();
  static std::optional<std::string> vpn_ip_in(const std::string& answer);

 private:
  TwoClientNetwork() = default;
  std::expected<void, std::string> build(Options options);

  struct Client {
    std::optional<Router> home_router;
    std::optional<NetworkNamespace> ns;
    std::string device_name;
    std::string public_key;
    std::filesystem::path folder;
    std::unique_ptr<CommandDriver> driver;
  };

  // Declared so that destruction runs bottom-up: drivers (inside clients_) before the servers,
  // the servers before the namespaces they run in.
  std::filesystem::path root_folder_;
  std::optional<Router> router_;
  std::optional<NetworkNamespace> server_ns_;
  Placement placement_ = Placement::routed;
  bool trust_test_ca_ = false;
  std::optional<Router> shared_home_router_;
  std::unique_ptr<fixtures::NetworkServer> server_;
  std::optional<fixtures::FixtureProcess> relay_;
  std::uint16_t relay_port_ = 0;
  std::unique_ptr<fixtures::StunServer> stun_;
  std::array<Client, 2> clients_;
};

}  // namespace vez::test_support
