// Two real clients (command drivers in namespaces behind a router, the test network server, relay
// and STUN beside them) under faults of the real world:
// - a joins while its WebSocket cannot open yet and b joins in that window: the server's event
//   about b reaches nobody, yet a learns b once its WebSocket opens, without a sync_peers;
// - a sync_peers whose answer was made before b joined (the server is slow) does not remove the
//   route that the event about b added meanwhile;
// - an authentic datagram captured on the way from a to b and sent to b again from elsewhere
//   changes none of b's routes, reaches nothing, and is logged once per sender;
// - a changes its address while the server stays up: its signaling WebSocket comes back from the
//   new address and the server's events reach it again within seconds.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/test_support/overlay_traffic.hpp"
#include "vez/test_support/two_client_network.hpp"

namespace vez {
namespace {

using test_support::NetworkNamespace;
using test_support::TwoClientNetwork;
using namespace std::chrono_literals;

constexpr int kA = 0;
constexpr int kB = 1;

class MeshFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TwoClientNetwork::unavailable()) GTEST_SKIP() << *why;
    auto network = TwoClientNetwork::create({});
    ASSERT_TRUE(network) << network.error();
    network_ = std::move(*network);
  }

  // Both join (each with its WebSocket open) and ping each other once, so that each knows where
  // the other is.
  void join_both_and_ping() {
    auto joined = network_->join_both();
    ASSERT_TRUE(joined) << joined.error() << network_->driver_logs();
    vpn_ips_ = *joined;
    ping_both_ways();
  }

  void ping_both_ways() {
    for (const auto [from, to] : {std::pair{kA, kB}, std::pair{kB, kA}}) {
      const auto pinged = test_support::ping(network_->client_ns(from), vpn_ips_[to], 2, 40s);
      ASSERT_TRUE(pinged) << pinged.error() << network_->driver_logs();
    }
  }

  bool lists(int client, const std::string& vpn_ip) {
    const auto listed = net().driver(client)->call("list_peers");
    if (!listed || !listed->is_array()) return false;
    return std::ranges::any_of(*listed, [&](const auto& entry) { return entry.value("vpnIp", "") == vpn_ip; });
  }

  TwoClientNetwork& net() { return *network_; }

  // The endpoint text that `client`'s route to `other` carries ("Unknown" without one), none
  // without a route.
  std::optional<std::string> endpoint_of(int client, int other) {
    const auto listed = net().driver(client)->call("list_peers");
    if (!listed || !listed->is_array()) return std::nullopt;
    for (const auto& entry : *listed) {
      if (entry.value("vpnIp", "") == vpn_ips_[other]) return entry.value("endpoint", "");
    }
    return std::nullopt;
  }

  std::size_t log_count(int client, const std::string& text) {
    const std::string log = net().driver(client)->log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::unique_ptr<TwoClientNetwork> network_;
  std::array<std::string, 2> vpn_ips_;
};

struct Captured {
  std::vector<std::uint8_t> payload;  // the UDP payload: one encrypted datagram
  sockaddr_in destination{};
};

// Reads IPv4 packets arriving on the router's interface until one carries a UDP datagram from a's
// address to b's of at least `min_size` bytes (an encrypted IP packet, not a bare punch).
std::optional<Captured> capture_on(const NetworkNamespace& router, const std::string& interface, const std::string& from,
                                   const std::string& to, std::size_t min_size, std::chrono::seconds limit,
                                   std::string& seen) {
  return router.run([&]() -> std::optional<Captured> {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd < 0) {
      seen = "no packet socket: " + std::string(std::strerror(errno));
      return std::nullopt;
    }
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    timeval wait{.tv_sec = 0, .tv_usec = 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (link.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
      seen = "no interface " + interface;
      ::close(fd);
      return std::nullopt;
    }
    in_addr source{};
    in_addr target{};
    ::inet_pton(AF_INET, from.c_str(), &source);
    ::inet_pton(AF_INET, to.c_str(), &target);
    std::vector<std::uint8_t> packet(65536);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<Captured> found;
    while (!found && std::chrono::steady_clock::now() < deadline) {
      const ssize_t got = ::recv(fd, packet.data(), packet.size(), 0);
      if (got < static_cast<ssize_t>(sizeof(iphdr) + 8)) continue;
      iphdr header{};
      std::memcpy(&header, packet.data(), sizeof header);
      const std::size_t header_size = header.ihl * 4u;
      if (header.protocol != IPPROTO_UDP) continue;
      const std::size_t payload_at = header_size + 8;
      if (seen.size() < 2000) {
        char text[2][INET_ADDRSTRLEN]{};
        ::inet_ntop(AF_INET, &header.saddr, text[0], sizeof text[0]);
        ::inet_ntop(AF_INET, &header.daddr, text[1], sizeof text[1]);
        seen += std::string(text[0]) + ">" + text[1] + " " + std::to_string(got - static_cast<ssize_t>(payload_at)) + "; ";
      }
      if (header.saddr != source.s_addr || header.daddr != target.s_addr) continue;
      if (static_cast<std::size_t>(got) < payload_at + min_size) continue;
      std::uint16_t port = 0;
      std::memcpy(&port, packet.data() + header_size + 2, sizeof port);
      Captured captured;
      captured.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(payload_at), packet.begin() + got);
      captured.destination.sin_family = AF_INET;
      captured.destination.sin_addr = target;
      captured.destination.sin_port = port;
      found = std::move(captured);
    }
    ::close(fd);
    return found;
  });
}

// Sends the datagram `copies` times from a fresh UDP socket inside `ns` (bound to `address`, any
// port).
bool send_copies(const NetworkNamespace& ns, const std::string& address, const Captured& captured, int copies) {
  return ns.run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    for (int i = 0; sent && i < copies; ++i) {
      sent = ::sendto(fd, captured.payload.data(), captured.payload.size(), 0,
                      reinterpret_cast<const sockaddr*>(&captured.destination), sizeof captured.destination) ==
             static_cast<ssize_t>(captured.payload.size());
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    return sent;
  });
}

TEST_F(MeshFaultsTest, AMemberThatJoinedBeforeTheWebSocketOpenedIsLearnedOnceItOpens) {
  // a's first WebSocket handshake is refused: it runs the fallback and waits 10 s before trying
  // again. b joins meanwhile; the server tells a's sockets about it, and a has none.
  net().server().script("/ws/network", 503, R"({"message":"try later"})", 1);
  const auto a_ip = net().join(kA);
  ASSERT_TRUE(a_ip) << a_ip.error();
  ASSERT_TRUE(test_support::wait_until([&] { return net().server().requests_to("/networks/join").size() >= 2; }, 10s))
      << "a ran no fallback sync" << net().driver_logs();
  const auto b_ip = net().join(kB);
  ASSERT_TRUE(b_ip) << b_ip.error();
  vpn_ips_ = {*a_ip, *b_ip};
  ASSERT_FALSE(lists(kA, *b_ip)) << "a learned b before its WebSocket opened";

  // a's WebSocket opens some 10 s later; within a second or two it knows b.
  ASSERT_TRUE(net().wait_for_signaling(kA, 20s)) << net().driver_logs();
  EXPECT_TRUE(test_support::wait_until([&] { return lists(kA, *b_ip); }, 3s)) << net().driver_logs();
  ping_both_ways();
}

TEST_F(MeshFaultsTest, ASlowFullListDoesNotUndoAMemberAnnouncedMeanwhile) {
  const auto a_ip = net().join(kA);
  ASSERT_TRUE(a_ip) << a_ip.error();
  ASSERT_TRUE(net().wait_for_signaling(kA)) << net().driver_logs();
  // The list as the server had it before b joined, handed out 4 s late.
  const nlohmann::json before_b = net().server().state();
  const nlohmann::json peers = before_b.at("networks").at(TwoClientNetwork::kNetworkName).at("members");
  ASSERT_EQ(peers.size(), 1u) << before_b.dump();
  const nlohmann::json stale = {{"vpnIp", *a_ip}, {"deviceName", net().device_name(kA)}, {"peers", peers}};
  net().server().script(fixtures::ScriptedAnswer{.path = "/networks/sync",
                                                 .status = 200,
                                                 .body = stale.dump(),
                                                 .delay = std::chrono::milliseconds(4000)});
  const auto sync_id = net().driver(kA)->send("sync_peers");
  ASSERT_TRUE(sync_id);
  ASSERT_TRUE(test_support::wait_until([&] { return !net().server().requests_to("/networks/sync").empty(); }, 5s));

  // b joins while the sync waits for its answer: a hears of it in real time.
  const auto b_ip = net().join(kB);
  ASSERT_TRUE(b_ip) << b_ip.error();
  vpn_ips_ = {*a_ip, *b_ip};
  ASSERT_TRUE(test_support::wait_until([&] { return lists(kA, *b_ip); }, 3s)) << net().driver_logs();

  const auto synced = net().driver(kA)->answer(*sync_id, 20s);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_TRUE(lists(kA, *b_ip)) << "the stale list removed the member announced meanwhile" << net().driver_logs();
  ping_both_ways();
}

TEST_F(MeshFaultsTest, AReplayedDatagramFromElsewhereChangesNoEndpointAndReachesNothing) {
  join_both_and_ping();
  if (HasFatalFailure()) return;
  const auto a_endpoint = endpoint_of(kB, kA);
  ASSERT_TRUE(a_endpoint && *a_endpoint != "Unknown") << net().driver_logs();

  // A ping from a to b, captured at the router as it comes in from a (an echo request b would answer).
  std::optional<Captured> captured;
  std::string seen;
  {
    std::jthread traffic([&] {
      std::this_thread::sleep_for(300ms);  // the capture is open by then
      (void)test_support::ping(net().client_ns(kA), vpn_ips_[kB], 30, 15s);
    });
    captured = capture_on(net().router().ns(), "cla", net().public_address(kA), net().public_address(kB), 100, 10s, seen);
  }
  ASSERT_TRUE(captured) << "no datagram from a to b seen at the router; seen: " << seen;

  struct Replayer {
    const char* name;
    const NetworkNamespace* ns;
    std::string address;
  };
  const std::vector<Replayer> replayers{
      {"another host (the server's namespace)", &net().server_ns(), "10.210.0.2"},
      {"a's own address at another port", &net().client_ns(kA), net().client_address(kA)},
  };
  for (const Replayer& r : replayers) {
    const std::size_t refused_before = log_count(kB, "Failed to process incoming packet from " + r.address + ":");
    ASSERT_TRUE(send_copies(*r.ns, r.address, *captured, 20)) << r.name;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(endpoint_of(kB, kA), a_endpoint) << r.name << ": the replay moved a's endpoint at b";
    const std::string log = net().driver(kB)->log();
    // Nothing from the replayer was taken as valid: the valid lines since are a's own (its
    // keepalives), none from the replaying socket.
    std::istringstream lines(log);
    std::size_t valid_from_replayer = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Received valid packet") != std::string::npos && line.find("(src UDP: " + r.address + ":") != std::string::npos &&
          line.find("(src UDP: " + *a_endpoint + ")") == std::string::npos) {
        ++valid_from_replayer;
      }
    }
    EXPECT_EQ(valid_from_replayer, 0u) << r.name;
    // Twenty refusals, one line (the same sender within a few seconds).
    EXPECT_EQ(log_count(kB, "Failed to process incoming packet from " + r.address + ":"), refused_before + 1) << r.name;
  }
  // The real peer is still reached where it is.
  const auto pinged = test_support::ping(net().client_ns(kA), vpn_ips_[kB], 3, 20s);
  EXPECT_TRUE(pinged) << pinged.error();
  EXPECT_EQ(endpoint_of(kB, kA), a_endpoint);
}

// The server's connections of the client with this key, as "remote" texts.
std::vector<std::string> signaling_remotes(fixtures::NetworkServer& server, const std::string& key) {
  std::vector<std::string> remotes;
  for (const auto& connection : server.control("ws_connections").at("connections")) {
    if (connection.value("publicKey", "") == key) remotes.push_back(connection.value("remote", ""));
  }
  return remotes;
}

TEST_F(MeshFaultsTest, AfterAnAddressChangeTheServersEventsArriveAgain) {
  join_both_and_ping();
  if (HasFatalFailure()) return;
  const NetworkNamespace& ns = net().client_ns(kA);
  const std::string old_address = net().client_address(kA);
  const std::string new_address = "10.210.1.3";
  ASSERT_TRUE(ns.exec({"sysctl", "-q", "-w", "net.ipv4.conf.all.promote_secondaries=1",
                       "net.ipv4.conf.eth0.promote_secondaries=1"})
                  .ok());
  ASSERT_TRUE(ns.ip_ok({"addr", "add", new_address + "/24", "dev", "eth0"}));
  ASSERT_TRUE(ns.ip_ok({"addr", "del", old_address + "/24", "dev", "eth0"}));
  ASSERT_TRUE(ns.ip_ok({"route", "replace", "default", "via", "10.210.1.1"}));
  const auto moved_at = std::chrono::steady_clock::now();

  // The WebSocket is back, from the new address, within seconds (the old one is dead: what the
  // server sends to the old address goes nowhere).
  const std::string key = net().public_key(kA);
  const bool reconnected = test_support::wait_until(
      [&] {
        const auto remotes = signaling_remotes(net().server(), key);
        return std::ranges::any_of(remotes, [&](const std::string& remote) { return remote.starts_with(new_address); });
      },
      20s, 200ms);
  ASSERT_TRUE(reconnected) << net().driver_logs();
  EXPECT_LT(std::chrono::steady_clock::now() - moved_at, 10s);

  // An event of the server reaches a again: a member that joins now is learned without a sync.
  const KeyPair late = generate_keypair();
  const std::string late_ip = vpn_ips_[kA].substr(0, vpn_ips_[kA].rfind('.')) + ".200";
  const auto added = net().server().add_member(
      TwoClientNetwork::kNetworkName, {{"publicKey", encode_base64(late.public_key)},
                                       {"vpnIp", late_ip},
                                       {"publicEndpoint", "10.210.2.9:51820"},
                                       {"privateEndpoint", "10.210.2.9:51820"},
                                       {"deviceName", "late-member"}});
  (void)added;
  const bool learned = test_support::wait_until(
      [&] {
        const auto listed = net().driver(kA)->call("list_peers");
        if (!listed || !listed->is_array()) return false;
        return std::ranges::any_of(*listed, [&](const auto& entry) { return entry.value("vpnIp", "") == late_ip; });
      },
      10s, 200ms);
  EXPECT_TRUE(learned) << net().driver_logs();
}

}  // namespace
}  // namespace vez
