// The options of file_server_peer, each place's set against the same entries: what a join, the
// signaling session's announced peers, the network-change task and the sync command each do with
// one peer the server listed (its name, its route and id, whether it counts as listed, its
// punches and their log line), and what a full list then drops. Over the real routing table,
// packet encryptor and send use case; the punches are recorded and none leaves this machine.
#include "vez/runtime/file_server_peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "punch_recorder.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {
namespace {

using nlohmann::json;
using punch_test::LoopbackOnlyTransport;
using punch_test::Peer;

constexpr const char* kPeerPublic = "203.0.113.9:40000";
constexpr const char* kPeerPrivate = "192.168.1.20:51820";
constexpr const char* kOwnPublic = "198.51.100.1:51820";

Endpoint at(const std::string& text) {
  auto endpoint = parse_socket_address(text);
  EXPECT_TRUE(endpoint) << text;
  return endpoint.value_or(Endpoint{});
}

// The places, in the order of the expectations of a case.
struct Place {
  const char* name;
  PeerFiling filing;
  // The log line's opening; empty: the place logs no punch.
  const char* punch_line;
};
const std::array<Place, 4> kPlaces{
    Place{"join", kJoinFiling, ""},
    Place{"announced", kAnnouncedFiling, "NAT keepalive/hole-punch to peer "},
    Place{"network_change", kNetworkChangeFiling, "Sending NAT keepalive/hole-punch (network change) to peer "},
    Place{"sync", kSyncFiling, "Sending NAT keepalive/hole-punch (sync) to peer "},
};

// What one place did with the case's entry.
struct Outcome {
  bool listed;        // the address came back, so a full list keeps its route
  bool named;         // peer_names holds the entry's "vpnIp" text
  const char* route;  // the endpoint of 10.0.0.2's route afterwards; "" for no route
  bool same_id;       // the route has the PeerId it had before (cases with a route before only)
  bool logged;        // the punch's log line was written
  int punches;        // sealed datagrams sent
};

enum class Key { peer, missing, empty, own, not_base64 };

struct Case {
  const char* name;
  Key key;
  const char* vpn_ip;
  // A route to the peer's private endpoint before the entry comes.
  bool routed_before;
  std::array<Outcome, 4> outcomes;  // join, announced, network change, sync
};

const Case kCases[] = {
    {"CompleteEntry", Key::peer, "10.0.0.2", false,
     {{{true, true, kPeerPublic, false, false, 0},
       {true, true, kPeerPublic, false, true, 2},
       {true, true, kPeerPublic, false, true, 2},
       {true, true, kPeerPublic, false, true, 2}}}},
    // The join needs the member; the announced peers skip an empty key first; the network change
    // routes the all-zero key the key store refused (its punch is logged but cannot be sealed);
    // the sync files the name only.
    {"NoPublicKeyMember", Key::missing, "10.0.0.2", false,
     {{{false, false, "", false, false, 0},
       {false, false, "", false, false, 0},
       {true, true, kPeerPublic, false, true, 0},
       {true, true, "", false, false, 0}}}},
    {"EmptyPublicKey", Key::empty, "10.0.0.2", false,
     {{{true, true, kPeerPublic, false, false, 0},
       {false, false, "", false, false, 0},
       {true, true, kPeerPublic, false, true, 0},
       {true, true, "", false, false, 0}}}},
    // The join files every complete entry's name first, its own entry's and one whose address
    // does not parse included.
    {"OwnEntry", Key::own, "10.0.0.2", false,
     {{{false, true, "", false, false, 0},
       {false, false, "", false, false, 0},
       {false, false, "", false, false, 0},
       {false, false, "", false, false, 0}}}},
    {"AddressThatDoesNotParse", Key::peer, "10.0.0.300", false,
     {{{false, true, "", false, false, 0},
       {false, false, "", false, false, 0},
       {false, false, "", false, false, 0},
       {false, false, "", false, false, 0}}}},
    // The network change and the sync count the address as listed before they read the key.
    {"KeyNotBase64", Key::not_base64, "10.0.0.2", false,
     {{{false, true, "", false, false, 0},
       {false, true, "", false, false, 0},
       {true, true, "", false, false, 0},
       {true, true, "", false, false, 0}}}},
    // Behind a private endpoint and announced at a public one: the join's fresh id and outright
    // route against the kept id and the endpoint policy; the punches go to the announced endpoint.
    {"RoutedPeerAnnouncedElsewhere", Key::peer, "10.0.0.2", true,
     {{{true, true, kPeerPublic, false, false, 0},
       {true, true, kPeerPrivate, true, true, 2},
       {true, true, kPeerPrivate, true, true, 2},
       {true, true, kPeerPrivate, true, true, 2}}}},
};

class FileServerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.encryptor->perform_handshake(PeerId::generate(), us_.public_key).has_value());
  }

  json entry(Key key, const char* vpn_ip) const {
    json e = {{"vpnIp", vpn_ip}, {"publicEndpoint", kPeerPublic}, {"privateEndpoint", kPeerPrivate},
              {"deviceName", "desk"}};
    switch (key) {
      case Key::peer: e["publicKey"] = peer_.key_text; break;
      case Key::missing: break;
      case Key::empty: e["publicKey"] = ""; break;
      case Key::own: e["publicKey"] = own_key_text_; break;
      case Key::not_base64: e["publicKey"] = "not Base64!"; break;
    }
    return e;
  }

  PeerFilingSession session(std::shared_ptr<const SendPacketUseCase> send) const {
    return PeerFilingSession{.own_public_key = own_key_text_,
                             .own_public_endpoint = at(kOwnPublic),
                             .own_vpn_ip = VpnIp::parse("10.0.0.1"),
                             .routing_table = table_,
                             .packet_encryptor = encryptor_,
                             .peer_names = peer_names_,
                             .sender = [send] { return send; }};
  }

  // Runs `body` with a send use case over a freshly bound transport; the sends stay recorded.
  template <typename Body>
  void with_sender(Body body) {
    ASSERT_TRUE(test_support::run_coroutine([&]() -> Task<void> {
      auto bound = co_await UdpTransport::bind(0);
      EXPECT_TRUE(bound);
      if (!bound) co_return;
      transport_ = std::make_shared<LoopbackOnlyTransport>(*bound);
      co_await body(std::make_shared<SendPacketUseCase>(transport_, encryptor_));
      (*bound)->close();
      transport_->release();
    }));
  }

  std::optional<VpnIp> file(const json& peer, const PeerFiling& filing) {
    std::optional<VpnIp> listed;
    with_sender([&](std::shared_ptr<const SendPacketUseCase> send) -> Task<void> {
      listed = co_await file_server_peer(read_server_peer(peer), session(send), filing);
    });
    return listed;
  }

  std::optional<RouteEntry> route_of(const char* vpn_ip) const {
    for (const RouteEntry& route : table_.list_routes()) {
      if (route.vpn_ip == VpnIp::parse(vpn_ip)) return route;
    }
    return std::nullopt;
  }

  RoutingTable table_;
  KeyPair us_ = generate_keypair();
  std::string own_key_text_ = encode_base64(us_.public_key);
  std::shared_ptr<PacketEncryptor> encryptor_ = std::make_shared<PacketEncryptor>(KeyStore(us_.secret, us_.public_key));
  PeerNames peer_names_ = std::make_shared<Cell<std::map<std::string, std::string>>>();
  Peer peer_;
  std::shared_ptr<LoopbackOnlyTransport> transport_;
};

TEST_F(FileServerPeerTest, EachPlaceFilesTheSameEntryWithItsOwnOptions) {
  for (const Case& c : kCases) {
    for (std::size_t i = 0; i < kPlaces.size(); ++i) {
      const Place& place = kPlaces[i];
      const Outcome& expected = c.outcomes[i];
      SCOPED_TRACE(std::string(c.name) + " / " + place.name);
      table_ = RoutingTable();
      replace(peer_names_, std::map<std::string, std::string>{});
      const PeerId before = PeerId::generate();
      if (c.routed_before) table_.add_route(*VpnIp::parse("10.0.0.2"), before, peer_.keys.public_key, at(kPeerPrivate));

      testing::CapturedLog log;
      const std::optional<VpnIp> listed = file(entry(c.key, c.vpn_ip), place.filing);

      EXPECT_EQ(listed.has_value(), expected.listed);
      if (listed) EXPECT_EQ(*listed, VpnIp::parse(c.vpn_ip));
      EXPECT_EQ(copy_of(peer_names_).contains(c.vpn_ip), expected.named);
      if (expected.named) EXPECT_EQ(copy_of(peer_names_).at(c.vpn_ip), "desk");
      const std::optional<RouteEntry> route = route_of("10.0.0.2");
      ASSERT_EQ(route.has_value(), *expected.route != '\0');
      if (route) {
        EXPECT_EQ(route->endpoint, at(expected.route));
        EXPECT_EQ(route->peer_id == before, expected.same_id);
        if (VpnIp::parse(c.vpn_ip)) EXPECT_EQ(table_.resolve_hostname("desk"), VpnIp::parse(c.vpn_ip));
      }

      const auto sends = transport_->sent();
      ASSERT_EQ(sends.size(), static_cast<std::size_t>(expected.punches));
      if (expected.punches == 2) {
        EXPECT_EQ(sends[0].destination, at(kPeerPublic));
        EXPECT_EQ(sends[1].destination, at("255.255.255.255:40000"));
        for (const auto& sent : sends) EXPECT_EQ(peer_.open(sent.bytes), (std::vector<std::uint8_t>{0x01}));
      }
      if (expected.logged) {
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].message,
                  fmt::format("{}{:?} at UDP {}", place.punch_line, route->peer_id, kPeerPublic));
      } else {
        EXPECT_TRUE(log.lines().empty());
      }
    }
  }
}

TEST_F(FileServerPeerTest, ASenderThatAnswersNoneFilesThePeerWithoutAPunch) {
  // The sync asks its session for the send use case at each punch: once it is stopped, none.
  std::optional<VpnIp> listed;
  testing::CapturedLog log;
  with_sender([&](std::shared_ptr<const SendPacketUseCase>) -> Task<void> {
    listed = co_await file_server_peer(read_server_peer(entry(Key::peer, "10.0.0.2")), session(nullptr), kSyncFiling);
  });
  EXPECT_EQ(listed, VpnIp::parse("10.0.0.2"));
  ASSERT_TRUE(route_of("10.0.0.2"));
  EXPECT_TRUE(transport_->sent().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileServerPeerTest, AFullListDropsWhatItLeftUnlisted) {
  // 10.0.0.2 is listed with a key that is not Base64, 10.0.0.3 is not listed at all.
  struct ListCase {
    const char* name;
    PeerFiling filing;
    bool keeps_badly_keyed;
  };
  const ListCase cases[] = {{"announced", kAnnouncedFiling, false},
                            {"network_change", kNetworkChangeFiling, true},
                            {"sync", kSyncFiling, true}};
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    table_ = RoutingTable();
    table_.add_route(*VpnIp::parse("10.0.0.2"), PeerId::generate(), peer_.keys.public_key, at(kPeerPrivate));
    table_.add_route(*VpnIp::parse("10.0.0.3"), PeerId::generate(), peer_.keys.public_key, at(kPeerPrivate));
    const std::vector<ServerPeer> list{read_server_peer(entry(Key::not_base64, "10.0.0.2"))};
    with_sender([&](std::shared_ptr<const SendPacketUseCase> send) -> Task<void> {
      co_await reconcile_server_peers(list, session(send), c.filing);
    });
    EXPECT_EQ(route_of("10.0.0.2").has_value(), c.keeps_badly_keyed);
    EXPECT_FALSE(route_of("10.0.0.3"));
  }
  table_ = RoutingTable();
  table_.add_route(*VpnIp::parse("10.0.0.3"), PeerId::generate(), peer_.keys.public_key, at(kPeerPrivate));
  drop_unlisted_routes(table_, {}, table_.generation());
  EXPECT_TRUE(table_.list_routes().empty());
}

// Entries that cannot be a peer of this node: each skipped with one Warn line that says why, at
// every place, and nothing of it filed; the list's other entries are taken.
TEST_F(FileServerPeerTest, AnEntryThatCannotBeAPeerIsSkippedWithOneWarnLine) {
  struct Unusable {
    const char* name;
    std::function<void(json&)> spoil;
    const char* why;
  };
  const std::vector<Unusable> cases{
      {"device name with a lone surrogate (read as SUB)", [](json& e) { e["deviceName"] = "desk\x1a"; },
       "its device name is not valid text"},
      {"device name with a line feed", [](json& e) { e["deviceName"] = "desk\n[INFO] forged"; },
       "its device name is not valid text"},
      {"device name that is not UTF-8", [](json& e) { e["deviceName"] = std::string("desk\xff"); },
       "its device name is not valid text"},
      {"this device's own VPN address", [](json& e) { e["vpnIp"] = "10.0.0.1"; }, "it has this device's own VPN address"},
      {"0.0.0.0", [](json& e) { e["vpnIp"] = "0.0.0.0"; }, "its VPN address is not a unicast address"},
      {"255.255.255.255", [](json& e) { e["vpnIp"] = "255.255.255.255"; }, "its VPN address is not a unicast address"},
      {"multicast", [](json& e) { e["vpnIp"] = "224.0.0.251"; }, "its VPN address is not a unicast address"},
      {"loopback", [](json& e) { e["vpnIp"] = "127.0.0.2"; }, "its VPN address is not a unicast address"},
      {"another network", [](json& e) { e["vpnIp"] = "10.0.1.2"; }, "its VPN address is outside this network"},
      {"the network's broadcast address", [](json& e) { e["vpnIp"] = "10.0.0.255"; },
       "its VPN address is the network's own or broadcast address"},
      {"a 5-byte key", [](json& e) { e["publicKey"] = "AQIDBAU="; }, "its key is not 32 bytes"},
      {"a 33-byte key", [](json& e) { e["publicKey"] = encode_base64(std::vector<std::uint8_t>(33, 7)); },
       "its key is not 32 bytes"},
  };
  for (const Place& place : kPlaces) {
    for (const Unusable& c : cases) {
      SCOPED_TRACE(std::string(place.name) + ": " + c.name);
      table_ = RoutingTable();
      peer_names_->value.clear();
      testing::CapturedLog log;
      json spoilt = entry(Key::peer, "10.0.0.2");
      c.spoil(spoilt);
      EXPECT_FALSE(file(spoilt, place.filing));
      EXPECT_TRUE(table_.list_routes().empty());
      EXPECT_TRUE(peer_names_->value.empty()) << "a skipped entry's name was filed";
      std::size_t warnings = 0;
      for (const auto& line : log.lines()) {
        if (line.level != log::Level::Warn) continue;
        ++warnings;
        EXPECT_TRUE(line.message.starts_with("Skipped the server's peer entry ")) << line.message;
        EXPECT_TRUE(line.message.ends_with(c.why)) << line.message;
      }
      EXPECT_EQ(warnings, 1u);
    }
  }
}

TEST_F(FileServerPeerTest, OfTwoEntriesWithOneAddressTheFirstIsKeptAndTheSecondLogged) {
  Peer other;
  json first = entry(Key::peer, "10.0.0.2");
  json second = entry(Key::peer, "10.0.0.2");
  second["publicKey"] = other.key_text;
  json spoilt = entry(Key::peer, "10.0.0.4");
  spoilt["deviceName"] = "bad\x1b[2J";
  json fine = entry(Key::peer, "10.0.0.3");
  fine["publicKey"] = other.key_text;
  const std::vector<ServerPeer> list{read_server_peer(first), read_server_peer(second), read_server_peer(spoilt),
                                     read_server_peer(fine)};
  testing::CapturedLog log;
  with_sender([&](std::shared_ptr<const SendPacketUseCase> send) -> Task<void> {
    co_await reconcile_server_peers(list, session(send), kAnnouncedFiling);
  });
  const auto kept = route_of("10.0.0.2");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->public_key, peer_.keys.public_key) << "the second entry replaced the first";
  EXPECT_TRUE(route_of("10.0.0.3")) << "an unusable entry spoilt the rest of the list";
  EXPECT_FALSE(route_of("10.0.0.4"));
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.level == log::Level::Warn) warnings.push_back(line.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Skipped the server's peer entry 10.0.0.2: an earlier entry has its VPN address",
                          "Skipped the server's peer entry 10.0.0.4: its device name is not valid text"}));
}

// A full list that began before an event does not drop the peer the event filed meanwhile.
TEST_F(FileServerPeerTest, AFullListKeepsWhatAnEventListedSinceItBegan) {
  table_.add_route(*VpnIp::parse("10.0.0.3"), PeerId::generate(), peer_.keys.public_key, at(kPeerPrivate));
  const std::uint64_t began = table_.generation();  // the list is asked for
  const std::vector<ServerPeer> stale{};            // made before 10.0.0.2 joined, without 10.0.0.3
  EXPECT_TRUE(file(entry(Key::peer, "10.0.0.2"), kAnnouncedFiling));  // the event meanwhile
  with_sender([&](std::shared_ptr<const SendPacketUseCase> send) -> Task<void> {
    co_await reconcile_server_peers(stale, session(send), kAnnouncedFiling, began);
  });
  EXPECT_TRUE(route_of("10.0.0.2")) << "the list undid the event";
  EXPECT_FALSE(route_of("10.0.0.3"));
}

}  // namespace
}  // namespace vez
