// The peer lists of two real clients (command drivers in namespaces joined by a router, with the
// test network server, the relay and coturn): list_peers on each shows the other, sync_peers
// shows the path ("Direct" once a datagram came straight from the peer, "Relay" while the router
// drops the direct path), and both follow a stop and a second join.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "vez/base/base64.hpp"
#include "vez/crypto/key_pair.hpp"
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
constexpr auto kPatience = 30s;

int other(int client) { return 1 - client; }

class PeerListNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TwoClientNetwork::unavailable()) GTEST_SKIP() << *why;
  }

  void build_and_join(TwoClientNetwork::Options options, bool drop_direct_path = false) {
    auto network = TwoClientNetwork::create(options);
    ASSERT_TRUE(network) << network.error();
    network_ = std::move(*network);
    if (drop_direct_path) {
      const auto dropped = net().drop_direct_path();
      ASSERT_TRUE(dropped) << dropped.error();
    }
    const auto joined = net().join_both();
    ASSERT_TRUE(joined) << joined.error() << net().driver_logs();
    vpn_ips_ = *joined;
  }

  TwoClientNetwork& net() { return *network_; }
  test_support::CommandDriver& driver(int client) { return *net().driver(client); }

  // The entry of `list` whose "vpnIp" is `vpn_ip`.
  static std::optional<json> entry_for(const json& list, const std::string& vpn_ip) {
    if (!list.is_array()) return std::nullopt;
    for (const json& entry : list) {
      if (entry.is_object() && entry.value("vpnIp", "") == vpn_ip) return entry;
    }
    return std::nullopt;
  }

  // Polls `command` on the client until its list holds (or, with `present` false, no longer
  // holds) an entry for `vpn_ip` and `accept` takes it; the last list.
  json wait_for_entry(int client, const char* command, const std::string& vpn_ip, bool present = true,
                      const std::function<bool(const json&)>& accept = [](const json&) { return true; }) {
    json last;
    test_support::wait_until(
        [&] {
          const CommandAnswer answer = driver(client).call(command);
          last = answer ? *answer : json(answer.error());
          const auto entry = entry_for(last, vpn_ip);
          return present ? entry && accept(*entry) : answer && !entry;
        },
        kPatience, 250ms);
    return last;
  }

  // The list form of client `of` as `client` lists it (its peer id aside, which is only local).
  json expected_list_entry(int of, const std::string& endpoint) {
    return json{{"deviceName", net().device_name(of)}, {"endpoint", endpoint},     {"id", "<peer id>"},
                {"publicKey", net().public_key(of)},    {"status", "Routed"},      {"vpnIp", vpn_ips_[of]}};
  }
  static json without_id(json entry) {
    if (entry.contains("id")) entry["id"] = "<peer id>";
    return entry;
  }
  static bool is_peer_id(const json& id) {
    static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return id.is_string() && std::regex_match(id.get<std::string>(), kUuid);
  }

  std::unique_ptr<TwoClientNetwork> network_;
  std::array<std::string, 2> vpn_ips_;
};

TEST_F(PeerListNetnsTest, EachListsTheOtherSyncShowsTheDirectPathAndBothFollowAStopAndAJoin) {
  build_and_join({.placement = TwoClientNetwork::Placement::routed});
  if (HasFatalFailure()) return;

  std::array<std::string, 2> peer_ids;
  for (int i : {kA, kB}) {
    SCOPED_TRACE(i == kA ? "a lists b" : "b lists a");
    const json list = wait_for_entry(i, "list_peers", vpn_ips_[other(i)]);
    ASSERT_EQ(list.size(), 1u) << list.dump() << net().driver_logs();
    EXPECT_EQ(without_id(list[0]).dump(),
              expected_list_entry(other(i), net().client_address(other(i)) + ":51820").dump());
    EXPECT_TRUE(is_peer_id(list[0]["id"])) << list[0].dump();
    peer_ids[i] = list[0].value("id", "");
  }

  // A datagram straight from the peer makes its path "Direct" (the punches and keepalives bring
  // one within moments of the join).
  const auto pinged = test_support::ping(net().client_ns(kA), vpn_ips_[kB], 3, kPatience);
  ASSERT_TRUE(pinged) << pinged.error() << net().driver_logs();
  for (int i : {kA, kB}) {
    SCOPED_TRACE(i == kA ? "a syncs" : "b syncs");
    const json synced = wait_for_entry(i, "sync_peers", vpn_ips_[other(i)], true, [](const json& entry) {
      return entry.value("connectionType", "") == "Direct";
    });
    ASSERT_TRUE(synced.is_array()) << synced.dump();
    ASSERT_EQ(synced.size(), 2u) << synced.dump();
    const json& peer = synced[0];
    EXPECT_EQ(peer.value("vpnIp", ""), vpn_ips_[other(i)]) << synced.dump();
    EXPECT_EQ(peer.value("connectionType", ""), "Direct") << synced.dump() << net().driver_logs();
    EXPECT_EQ(peer.value("isSelf", true), false);
    EXPECT_EQ(peer.value("id", ""), peer_ids[i]) << "the sync gave the peer another id";
    const CommandAnswer endpoint = driver(i).call("get_public_endpoint");
    ASSERT_TRUE(endpoint && endpoint->is_string());
    EXPECT_EQ(synced[1].dump(), (json{{"connectionType", "Local"}, {"deviceName", net().device_name(i)},
                                      {"endpoint", *endpoint},      {"id", "self"},
                                      {"isSelf", true},             {"publicKey", net().public_key(i)},
                                      {"status", "Connected"},      {"vpnIp", vpn_ips_[i]}})
                                      .dump());
  }

  // a stops: its list is gone, and b drops a on the server's word.
  EXPECT_EQ(driver(kA).call("stop_vpn"), CommandAnswer(json("Disconnected successfully")));
  EXPECT_EQ(driver(kA).call("list_peers"), CommandAnswer(std::unexpected(std::string("Connection is not active!"))));
  const json b_list = wait_for_entry(kB, "list_peers", vpn_ips_[kA], false);
  EXPECT_FALSE(entry_for(b_list, vpn_ips_[kA])) << b_list.dump();

  // a joins again: each lists the other again.
  const auto again = net().join(kA);
  ASSERT_TRUE(again) << again.error() << net().driver_logs();
  EXPECT_EQ(*again, vpn_ips_[kA]);
  for (int i : {kA, kB}) {
    SCOPED_TRACE(i == kA ? "a lists b again" : "b lists a again");
    const json list = wait_for_entry(i, "list_peers", vpn_ips_[other(i)]);
    const auto entry = entry_for(list, vpn_ips_[other(i)]);
    ASSERT_TRUE(entry) << list.dump() << net().driver_logs();
    EXPECT_EQ(without_id(*entry).dump(),
              expected_list_entry(other(i), net().client_address(other(i)) + ":51820").dump());
  }
}

TEST_F(PeerListNetnsTest, SyncShowsTheRelayPathWhileTheDirectPathIsDroppedAndDirectOnceItIsBack) {
  build_and_join({.placement = TwoClientNetwork::Placement::behind_own_nats}, /*drop_direct_path=*/true);
  if (HasFatalFailure()) return;
  const auto pinged = test_support::ping(net().client_ns(kA), vpn_ips_[kB], 3, kPatience);
  ASSERT_TRUE(pinged) << pinged.error() << net().driver_logs();

  for (int i : {kA, kB}) {
    SCOPED_TRACE(i == kA ? "a" : "b");
    const CommandAnswer synced = driver(i).call("sync_peers");
    ASSERT_TRUE(synced) << synced.error();
    const auto peer = entry_for(*synced, vpn_ips_[other(i)]);
    ASSERT_TRUE(peer) << synced->dump();
    EXPECT_EQ(peer->value("connectionType", ""), "Relay") << synced->dump();
    // Listed at the address the server saw: the peer's home router.
    const CommandAnswer list = driver(i).call("list_peers");
    ASSERT_TRUE(list) << list.error();
    const auto listed = entry_for(*list, vpn_ips_[other(i)]);
    ASSERT_TRUE(listed) << list->dump();
    EXPECT_TRUE(listed->value("endpoint", "").starts_with(net().public_address(other(i)) + ":")) << list->dump();
  }

  // Once the router lets the datagrams through, the keepalives punch through both home routers.
  const auto restored = net().restore_direct_path();
  ASSERT_TRUE(restored) << restored.error();
  for (int i : {kA, kB}) {
    SCOPED_TRACE(i == kA ? "a" : "b");
    const json synced = wait_for_entry(i, "sync_peers", vpn_ips_[other(i)], true, [](const json& entry) {
      return entry.value("connectionType", "") == "Direct";
    });
    const auto peer = entry_for(synced, vpn_ips_[other(i)]);
    EXPECT_TRUE(peer && peer->value("connectionType", "") == "Direct") << synced.dump() << net().driver_logs();
  }
}

// A device the server is told of through its control socket, as the README's local trial does it,
// reaches the list over the signaling socket; a member without a public endpoint is one the
// client passes over, which is why the README's member has one.
TEST_F(PeerListNetnsTest, AMemberAddedAtTheServerIsListedWhenItHasAPublicEndpoint) {
  auto network = TwoClientNetwork::create({.placement = TwoClientNetwork::Placement::routed});
  ASSERT_TRUE(network) << network.error();
  network_ = std::move(*network);
  const auto joined = net().join(kA);
  ASSERT_TRUE(joined) << joined.error() << net().driver_logs();
  ASSERT_TRUE(net().wait_for_signaling(kA)) << net().driver_logs();

  const auto key = [] { return encode_base64(generate_keypair().public_key); };
  net().server().add_member(TwoClientNetwork::kNetworkName, {{"publicKey", key()}, {"deviceName", "no-endpoint"}});
  const json other_device = net().server().add_member(
      TwoClientNetwork::kNetworkName,
      {{"publicKey", key()}, {"deviceName", "other"}, {"publicEndpoint", "192.0.2.10:51820"}});
  const std::string other_ip = other_device.at("vpnIp").get<std::string>();

  const json list = wait_for_entry(kA, "list_peers", other_ip);
  const auto entry = entry_for(list, other_ip);
  ASSERT_TRUE(entry) << list.dump() << net().driver_logs();
  EXPECT_EQ(entry->value("deviceName", ""), "other");
  EXPECT_EQ(entry->value("endpoint", ""), "192.0.2.10:51820");
  // The member without an endpoint came first over the same socket and was passed over.
  EXPECT_EQ(list.size(), 1u) << list.dump();
}

}  // namespace
}  // namespace vez
