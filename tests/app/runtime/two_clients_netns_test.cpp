// Two real clients, each a vez_command_driver in a namespace of its own, join one network at the
// test network server through the real join_network and reach each other through their TUN
// adapters: directly (also from behind two masquerading home routers, and from behind one, where
// they meet at their private addresses), through the relay when
// the router drops the direct path, and again after a stop. Second and overlapping joins are
// refused and leave one session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vez/test_support/overlay_traffic.hpp"
#include "vez/test_support/two_client_network.hpp"

namespace vez {
namespace {

using test_support::CommandAnswer;
using test_support::TwoClientNetwork;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int kA = 0;
constexpr int kB = 1;
constexpr auto kPingDeadline = 40s;  // the relay path opens with the first registration, 5 s in
constexpr const char* kAlreadyActive = "Connection is already active!";

class TwoClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TwoClientNetwork::unavailable()) GTEST_SKIP() << *why;
  }

  void build(TwoClientNetwork::Options options) {
    auto network = TwoClientNetwork::create(options);
    ASSERT_TRUE(network) << network.error();
    network_ = std::move(*network);
  }

  TwoClientNetwork& net() { return *network_; }
  test_support::CommandDriver& driver(int client) { return *net().driver(client); }

  std::string logs() { return net().driver_logs(); }

  void ping(int from, const std::string& to) {
    const auto pinged = test_support::ping(net().client_ns(from), to, 3, kPingDeadline);
    ASSERT_TRUE(pinged) << pinged.error() << logs();
  }

  // Pings both ways, then moves 1 MiB over TCP from a to b through the two adapters.
  void ping_both_ways_and_move_a_mebibyte(const std::string& a_ip, const std::string& b_ip) {
    ping(kA, b_ip);
    if (HasFatalFailure()) return;
    ping(kB, a_ip);
    if (HasFatalFailure()) return;
    const auto moved = test_support::tcp_transfer(net().client_ns(kA), net().client_ns(kB), b_ip, 5001,
                                                  test_support::patterned_bytes(1 << 20));
    EXPECT_TRUE(moved) << moved.error() << logs();
  }

  // The UDP sockets open in the client's namespace (every one of them is the driver's), as
  // "address:port" of their local ends.
  std::vector<std::string> udp_sockets(int client) {
    const auto listed = net().client_ns(client).exec({"ss", "-H", "-u", "-a", "-n"});
    EXPECT_TRUE(listed.ok()) << listed.output;
    std::vector<std::string> sockets;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string state, received, sent, local;
      if (fields >> state >> received >> sent >> local) sockets.push_back(local);
    }
    return sockets;
  }

  // The TUN interfaces in the client's namespace.
  std::size_t tun_count(int client) {
    const auto listed = net().client_ns(client).ip({"-o", "link", "show", "type", "tun"});
    EXPECT_TRUE(listed.ok()) << listed.output;
    return static_cast<std::size_t>(std::count(listed.output.begin(), listed.output.end(), '\n'));
  }

  // Whether the client's adapter carries the VPN address.
  bool adapter_has(int client, const std::string& vpn_ip) {
    const auto listed = net().client_ns(client).ip({"-o", "-4", "address", "show", "type", "tun"});
    return listed.ok() && listed.output.find("inet " + vpn_ip + "/24") != std::string::npos;
  }

  std::size_t log_lines_containing(int client, const std::string& text) {
    const std::string log = driver(client).log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::unique_ptr<TwoClientNetwork> network_;
};

using Placement = TwoClientNetwork::Placement;

struct TopologyCase {
  const char* name;
  Placement placement;
};

class TwoClientsDirectTest : public TwoClientsTest, public ::testing::WithParamInterface<TopologyCase> {};

TEST_P(TwoClientsDirectTest, BothJoinPingEachOtherAndMoveOneMebibyteOverTcp) {
  build({.placement = GetParam().placement});
  if (HasFatalFailure()) return;
  const auto joined = net().join_both();
  ASSERT_TRUE(joined) << joined.error() << logs();
  const auto& [a_ip, b_ip] = *joined;
  EXPECT_NE(a_ip, b_ip);
  EXPECT_TRUE(adapter_has(kA, a_ip)) << a_ip;
  EXPECT_TRUE(adapter_has(kB, b_ip)) << b_ip;
  // STUN through the coturn server found each client where the server sees it: behind a home
  // router, at that router's address.
  for (int i : {kA, kB}) {
    const CommandAnswer endpoint = driver(i).call("get_public_endpoint");
    ASSERT_TRUE(endpoint && endpoint->is_string()) << (endpoint ? endpoint->dump() : endpoint.error());
    EXPECT_TRUE(endpoint->get<std::string>().starts_with(net().public_address(i) + ":")) << endpoint->dump();
  }

  ping_both_ways_and_move_a_mebibyte(a_ip, b_ip);
  if (HasFatalFailure()) return;
  // a reaches b where b's datagrams come from: b's public address, or its private one when both
  // share a public address.
  const std::string b_seen_at =
      GetParam().placement == Placement::behind_one_nat ? net().client_address(kB) : net().public_address(kB);
  const CommandAnswer peers = driver(kA).call("list_peers");
  ASSERT_TRUE(peers && peers->size() == 1) << (peers ? peers->dump() : peers.error());
  EXPECT_TRUE((*peers)[0].value("endpoint", "").starts_with(b_seen_at + ":")) << peers->dump();
  // The traffic goes straight to the peer once a datagram has come from it directly; through the
  // home routers that takes the punches of both sides.
  const bool direct = test_support::wait_until(
      [&] {
        (void)test_support::ping(net().client_ns(kA), b_ip, 1, 5s);
        return log_lines_containing(kA, "to " + b_ip + " directly via UDP") > 0;
      },
      30s, 0ms);
  EXPECT_TRUE(direct) << logs();
}

INSTANTIATE_TEST_SUITE_P(Topologies, TwoClientsDirectTest,
                         ::testing::Values(TopologyCase{"RoutedOnly", Placement::routed},
                                           TopologyCase{"BehindHomeNats", Placement::behind_own_nats},
                                           TopologyCase{"BehindOneHomeNat", Placement::behind_one_nat}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoClientsTest, WithTheDirectPathDroppedTheyReachEachOtherThroughTheRelay) {
  build({.placement = Placement::behind_own_nats});
  if (HasFatalFailure()) return;
  const auto dropped = net().drop_direct_path();
  ASSERT_TRUE(dropped) << dropped.error();
  const auto joined = net().join_both();
  ASSERT_TRUE(joined) << joined.error() << logs();
  const auto& [a_ip, b_ip] = *joined;

  ping_both_ways_and_move_a_mebibyte(a_ip, b_ip);
  if (HasFatalFailure()) return;
  EXPECT_GT(log_lines_containing(kA, "to " + b_ip + " via Relay UDP " + net().relay_endpoint()), 0u);
  EXPECT_GT(log_lines_containing(kB, "to " + a_ip + " via Relay UDP " + net().relay_endpoint()), 0u);
  EXPECT_EQ(log_lines_containing(kA, "to " + b_ip + " directly"), 0u);
  EXPECT_EQ(log_lines_containing(kB, "to " + a_ip + " directly"), 0u);
}

TEST_F(TwoClientsTest, SecondAndOverlappingJoinsAreRefusedAndOneSessionStays) {
  build({.placement = Placement::routed});
  if (HasFatalFailure()) return;
  auto started = net().start_client(kA);
  ASSERT_TRUE(started) << started.error();
  // Two join lines back to back: the second arrives while the first is still joining.
  const auto first = driver(kA).send("join_network", TwoClientNetwork::join_arguments());
  const auto second = driver(kA).send("join_network", TwoClientNetwork::join_arguments());
  ASSERT_TRUE(first && second);
  std::vector<CommandAnswer> answers{driver(kA).answer(*first), driver(kA).answer(*second)};
  const auto successes = std::ranges::count_if(answers, [](const CommandAnswer& a) {
    return a && a->is_string() && TwoClientNetwork::vpn_ip_in(a->get<std::string>()).has_value();
  });
  const auto refusals = std::ranges::count(answers, CommandAnswer(std::unexpected(std::string(kAlreadyActive))));
  EXPECT_EQ(successes, 1) << logs();
  EXPECT_EQ(refusals, 1) << logs();

  // A join while connected.
  EXPECT_EQ(driver(kA).call("join_network", TwoClientNetwork::join_arguments()),
            CommandAnswer(std::unexpected(std::string(kAlreadyActive))));

  // One session: one socket and one adapter were made, and one join request reached the server
  // for it; its WebSocket catches up with the member list through one more, right after its first
  // heartbeat. The refused joins sent none.
  EXPECT_EQ(driver(kA).call("get_status"), CommandAnswer(json(true)));
  EXPECT_EQ(udp_sockets(kA), std::vector<std::string>{"0.0.0.0:51820"});
  EXPECT_EQ(tun_count(kA), 1u);
  ASSERT_TRUE(net().wait_for_signaling(kA)) << logs();
  EXPECT_EQ(net().signaling_connections(kA), 1);
  ASSERT_TRUE(test_support::wait_until([&] { return net().server().requests_to("/networks/join").size() >= 2; }, 20s))
      << "no catch-up after the WebSocket opened" << logs();
  EXPECT_EQ(net().server().requests_to("/networks/join").size(), 2u) << logs();

  // And that session carries traffic.
  auto b_ip = net().join(kB);
  ASSERT_TRUE(b_ip) << b_ip.error() << logs();
  ping(kA, *b_ip);
}

TEST_F(TwoClientsTest, AfterAStopAJoinWorksAtOnceOnPort51820) {
  build({.placement = Placement::routed});
  if (HasFatalFailure()) return;
  const auto joined = net().join_both();
  ASSERT_TRUE(joined) << joined.error() << logs();
  const auto& [a_ip, b_ip] = *joined;
  ping(kA, b_ip);
  if (HasFatalFailure()) return;
  // The NAT detection beside the join has finished (both STUN servers are the one coturn).
  EXPECT_TRUE(test_support::wait_until(
      [&] { return driver(kA).call("get_nat_info") == CommandAnswer(json{{"natType", "Cone"}, {"isCgnat", false}}); },
      30s))
      << driver(kA).call("get_nat_info").value_or(json()).dump();

  EXPECT_EQ(driver(kA).call("stop_vpn"), CommandAnswer(json("Disconnected successfully")));
  EXPECT_EQ(driver(kA).call("get_nat_info"), CommandAnswer(json{{"natType", nullptr}, {"isCgnat", nullptr}}));
  EXPECT_EQ(driver(kA).call("get_status"), CommandAnswer(json(false)));
  EXPECT_EQ(udp_sockets(kA), std::vector<std::string>{}) << "the stop left the port bound";
  EXPECT_EQ(tun_count(kA), 0u) << "the stop left the adapter";
  EXPECT_EQ(net().server().requests_to("/networks/disconnect").size(), 1u);
  EXPECT_EQ(driver(kA).call("stop_vpn"), CommandAnswer(std::unexpected(std::string("Connection is not active!"))));

  const auto again = net().join(kA);
  ASSERT_TRUE(again) << again.error() << logs();
  EXPECT_EQ(*again, a_ip) << "the server keeps a key's address";
  EXPECT_EQ(driver(kA).call("get_status"), CommandAnswer(json(true)));
  EXPECT_EQ(udp_sockets(kA), std::vector<std::string>{"0.0.0.0:51820"});
  EXPECT_EQ(driver(kA).call("get_public_endpoint"), CommandAnswer(json(net().client_address(kA) + ":51820")));
  EXPECT_TRUE(adapter_has(kA, a_ip));
  ping(kA, b_ip);
  if (HasFatalFailure()) return;
  ping(kB, a_ip);
  if (HasFatalFailure()) return;

  // The end of the driver's input stops the session on the way out and tells the server.
  EXPECT_EQ(net().stop_client(kA), 0);
  EXPECT_EQ(net().server().requests_to("/networks/disconnect").size(), 2u);
}

}  // namespace
}  // namespace vez
