/*
 * Builds a small routed network out of three namespaces: a client, a router that translates its
 * UDP traffic with nftables, and a public side holding three server addresses. create() either
 * returns the finished topology or the text of the first step that failed. Names resolve in the
 * client through a hosts file under /etc/netns, which write_hosts() can replace before
 * run_in_client() starts a program there. The destructor takes the namespaces and that folder away
 * again.
 */
#include "nat_topology.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vez::testing {
namespace {

using test_support::NetworkNamespace;
using test_support::ProcessResult;
using test_support::run_process;

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

std::expected<std::unique_ptr<NatTopology>, std::string> NatTopology::create(Options options) {
  // Owned from the start, so when build() stops halfway the destructor still removes whatever was
  // already set up.
  std::unique_ptr<NatTopology> topology(new NatTopology(std::move(options)));
  if (auto built = topology->build(); !built) return std::unexpected(built.error());
  return topology;
}

std::string NatTopology::client_address() const {
  return options_.lan_prefix + "." + std::to_string(options_.client_host);
}
std::string NatTopology::router_public_address() const { return options_.public_prefix + ".1"; }
// Server 0 is host 10 of the public prefix, so servers 0, 1 and 2 end in .10, .11 and .12.
std::string NatTopology::server_address(int i) const { return options_.public_prefix + "." + std::to_string(10 + i); }

std::expected<void, std::string> NatTopology::build() {
  for (auto [slot, prefix] : {std::pair{&client_, "vez-natc"}, {&router_, "vez-natr"}, {&public_, "vez-natp"}}) {
    auto ns = NetworkNamespace::create(prefix);
    if (!ns) return std::unexpected(ns.error());
    slot->emplace(std::move(*ns));
  }

  // The client's name resolution files exist before the first `ip netns exec` of the client.
  etc_folder_ = "/etc/netns/" + client_->name();
  std::error_code ec;
  std::filesystem::create_directories(etc_folder_, ec);
  if (ec) return std::unexpected("cannot create " + etc_folder_ + ": " + ec.message());
  {
    // A name missing from the hosts file is asked of the namespace's own loopback, once and for
    // one second, so the lookup fails soon. The inner scope closes the file before anything can
    // read it.
    std::ofstream resolv(etc_folder_ + "/resolv.conf");
    resolv << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
  }
  if (auto hosts = write_hosts({}); !hosts) return hosts;

  const std::string lan_router = options_.lan_prefix + ".1";
  const std::string wan_router = router_public_address();
  if (auto lan = test_support::add_veth(*client_, "lan0", client_address() + "/24", *router_, "lan0", lan_router + "/24");
      !lan) {
    return std::unexpected(lan.error());
  }
  if (auto wan = test_support::add_veth(*router_, "wan0", wan_router + "/24", *public_, "wan0", server_address(0) + "/24");
      !wan) {
    return std::unexpected(wan.error());
  }
  // Server 0 got its address with the veth pair. The public side gets no route to the client's
  // network, so answers come back only because the router rewrites the source address.
  const std::vector<std::pair<const NetworkNamespace*, std::vector<std::string>>> steps{
      {&*client_, {"route", "add", "default", "via", lan_router}},
      {&*public_, {"addr", "add", server_address(1) + "/24", "dev", "wan0"}},
      {&*public_, {"addr", "add", server_address(2) + "/24", "dev", "wan0"}},
  };
  for (const auto& [ns, args] : steps) {
    if (auto r = ns->ip(args); !r.ok()) return std::unexpected("ip " + join(args) + " failed: " + r.output);
  }
  if (auto r = router_->exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}); !r.ok()) {
    return std::unexpected("sysctl ip_forward failed: " + r.output);
  }

  // The router's translation of the client's datagrams on the public side.
  std::string rules =
      "table ip nat {\n"
      "  chain post {\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n";
  // These rules must precede the masquerade, since the first one that matches decides the mapping.
  // A datagram to server 1 leaves from port mapped_port(1), while other traffic falls through to
  // the masquerade.
  if (options_.mapping == Mapping::PerDestination) {
    for (int i = 0; i < 3; ++i) {
      rules += "    oifname \"wan0\" ip daddr " + server_address(i) + " ip protocol udp snat to " + wan_router + ":" +
               std::to_string(mapped_port(i)) + "\n";
    }
  }
  rules += "    oifname \"wan0\" masquerade\n  }\n}\n";
  std::string rules_path = (std::filesystem::temp_directory_path() / "vez-nat-XXXXXX").string();
  // mkstemp replaces the X characters in place, so rules_path names the real file from here on.
  const int fd = mkstemp(rules_path.data());
  if (fd < 0) return std::unexpected(std::string("mkstemp: ") + std::strerror(errno));
  const bool written = write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
  close(fd);
  const ProcessResult r = written ? router_->exec({"nft", "-f", rules_path}) : ProcessResult{};
  std::filesystem::remove(rules_path, ec);
  if (!r.ok()) return std::unexpected("nft -f failed: " + r.output + "\n" + rules);
  return {};
}

// Replaces the whole file, so earlier entries are lost and an empty list leaves just localhost. A
// name may appear with several addresses.
std::expected<void, std::string> NatTopology::write_hosts(
    const std::vector<std::pair<std::string, std::string>>& lines) {
  const std::string path = etc_folder_ + "/hosts";
  std::ofstream hosts(path, std::ios::trunc);
  hosts << "127.0.0.1 localhost\n";
  for (const auto& [address, name] : lines) hosts << address << ' ' << name << '\n';
  // Closing first flushes the buffer, so the check below also catches a late write error.
  hosts.close();
  if (!hosts) return std::unexpected("cannot write " + path);
  return {};
}

ProcessResult NatTopology::run_in_client(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  return client_->exec(argv, timeout);
}

NatTopology::~NatTopology() {
  // Deleting a namespace deletes its veth ends, and with them their peers.
  client_.reset();
  router_.reset();
  public_.reset();
  // Still empty if creating a namespace failed, and then there is no folder to remove.
  if (!etc_folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(etc_folder_, ec);
  }
}

}  // namespace vez::testing
