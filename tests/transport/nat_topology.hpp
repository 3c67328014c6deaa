#pragma once
// A client behind a NAT router, in network namespaces of their own:
//
//   client ns                router ns                          public ns
//   lan0 <prefix>.<host>/24 --- lan0 <prefix>.1/24
//   default via <prefix>.1     wan0 <public>.1/24 --------------- wan0 <public>.10, .11, .12 /24
//
// The router forwards and translates the client's source on wan0 with nftables, either by
// masquerading (the client's port kept: one mapping for every destination) or by per-destination
// source NAT (server address <public>.10+i maps to <public>.1 port 40000+i: a new mapping for each
// destination; each such mapping is one fixed port, so it serves one client socket per topology).
// Names are unique per process and instance, so tests may run in parallel.
//
// Name resolution inside the client namespace (`run_in_client`) reads /etc/netns/<client>/hosts
// (bind-mounted over /etc/hosts by `ip netns exec`); its resolv.conf names a nameserver on the
// client's own loopback where nothing listens, so a name missing from the hosts file fails at once.
// Ending the object deletes the namespaces and that folder.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/process.hpp"

namespace vez::testing {

class NatTopology {
 public:
  enum class Mapping {
    EndpointIndependent,  // masquerade
    PerDestination,       // snat to <public>.1:40000+i for server <public>.10+i
  };

  struct Options {
    Mapping mapping = Mapping::EndpointIndependent;
    std::string lan_prefix = "192.168.77";  // three octets
    int client_host = 2;                    // last octet of the client's address
    std::string public_prefix = "203.0.113";
  };

  static std::expected<std::unique_ptr<NatTopology>, std::string> create(Options options);

  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;
  ~NatTopology();

  const test_support::NetworkNamespace& client() const { return *client_; }
  const test_support::NetworkNamespace& router() const { return *router_; }
  const test_support::NetworkNamespace& public_side() const { return *public_; }

  std::string client_address() const;
  // The router's address on the public side: the client's translated source address.
  std::string router_public_address() const;
  // The i-th server address of the public namespace (i = 0, 1, 2).
  std::string server_address(int i) const;
  // The port per-destination mapping gives the client's datagrams to server i.
  static int mapped_port(int i) { return 40000 + i; }

  // Replaces the client namespace's hosts file with these (address, name) lines, in order.
  std::expected<void, std::string> write_hosts(const std::vector<std::pair<std::string, std::string>>& lines);

  // Runs the program inside the client namespace (`ip netns exec`, which applies its hosts file).
  test_support::ProcessResult run_in_client(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  explicit NatTopology(Options options) : options_(std::move(options)) {}
  std::expected<void, std::string> build();

  Options options_;
  std::optional<test_support::NetworkNamespace> client_;
  std::optional<test_support::NetworkNamespace> router_;
  std::optional<test_support::NetworkNamespace> public_;
  std::string etc_folder_;  // /etc/netns/<client>
};

}  // namespace vez::testing
