/*
 * Checks the JSON that list_peers and peer_entry_json build from a routing table. A test adds
 * routes to the table of a Running, whose start() places a session carrying that table into the
 * AppState, where list_peers looks for it. peer_entry_json is handed the route, state and table
 * directly, so its test starts no session.
 */
#include "vez/commands/peer_list.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>

#include "vez/domain/monotonic_clock.hpp"

namespace vez {
namespace {

using namespace std::chrono_literals;

VpnIp ip(const char* text) { return *VpnIp::parse(text); }

struct Running {
  AppState state = AppState::in_folder("/nonexistent");
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Initialised from clock, so it has to stay declared after it.
  RoutingTable table{clock};

  void start() {
    std::lock_guard guard(state.runtime->lock);
    state.runtime->value.emplace(RunningSession{
        EventLoopHandle(CancellationToken(), RetainedPorts{}, RetainedDevice{}, table, nullptr, nullptr), nullptr});
  }
};

TEST(PeerListTest, NoConnectionIsRefused) {
  const AppState state = AppState::in_folder("/nonexistent");
  EXPECT_EQ(list_peers(state), std::unexpected(std::string("Connection is not active!")));
}

TEST(PeerListTest, ConnectionWithoutRoutesGivesAnEmptyList) {
  Running running;
  running.start();
  EXPECT_EQ(list_peers(running.state).value().dump(), "[]");
}

TEST(PeerListTest, ListFormHasSortedKeysUnknownsAndExactTexts) {
  Running running;
  const PeerId id = PeerId::generate();
  const std::vector<std::uint8_t> key(32, 0xfb);
  // Three 0xfb bytes encode to "+/v7"; 32 bytes make ten such groups and two bytes over, which
  // give the padded "+/s=" at the end.
  running.table.add_route(ip("10.7.0.5"), id, key, std::nullopt);
  running.start();
  const auto list = list_peers(running.state);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].dump(),
            R"({"deviceName":"Unknown Device","endpoint":"Unknown","id":")" + id.to_string() +
                R"(","publicKey":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=","status":"Routed","vpnIp":"10.7.0.5"})");
}

TEST(PeerListTest, DeviceNameIsLookedUpByTheAddressTextAsReceived) {
  Running running;
  running.table.add_route(ip("10.7.0.5"), PeerId::generate(), std::vector<std::uint8_t>(32, 1),
                          Endpoint(boost::asio::ip::make_address("192.0.2.9"), 40000));
  replace(running.state.peer_names, std::map<std::string, std::string>{{"010.007.000.005", "zeros"}});
  running.start();
  auto entry = list_peers(running.state).value()[0];
  EXPECT_EQ(entry["deviceName"], "Unknown Device");
  EXPECT_EQ(entry["endpoint"], "192.0.2.9:40000");
  replace(running.state.peer_names, std::map<std::string, std::string>{{"10.7.0.5", "laptop"}});
  EXPECT_EQ(list_peers(running.state).value()[0]["deviceName"], "laptop");
}

TEST(PeerListTest, SyncFormShowsDirectForThirtySecondsThenRelay) {
  Running running;
  const PeerId id = PeerId::generate();
  running.table.add_route(ip("10.7.0.5"), id, std::vector<std::uint8_t>(32, 1), std::nullopt);
  // This copy is taken before any activity and used for all three entries, so the change of
  // connectionType must come from the table.
  const RouteEntry route = running.table.list_routes().at(0);
  EXPECT_EQ(peer_entry_json(route, running.state, running.table)["connectionType"], "Relay");
  running.table.record_direct_activity(id);
  const auto direct = peer_entry_json(route, running.state, running.table);
  EXPECT_EQ(direct["connectionType"], "Direct");
  EXPECT_EQ(direct["isSelf"], false);
  EXPECT_EQ(direct.begin().key(), "connectionType");
  // At exactly 30 s the entry is Relay again: the end of the window is exclusive.
  running.clock->advance(30s);
  EXPECT_EQ(peer_entry_json(route, running.state, running.table)["connectionType"], "Relay");
}

}  // namespace
}  // namespace vez
