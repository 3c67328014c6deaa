// The signaling session against the test network server: heartbeats on schedule with their exact
// bytes, the effect of each server event on routes and names, reconnection after the server ends
// a session, the HTTP fallback while the handshake is refused, "blocked", and the end of the task
// with its session.
#include "vez/runtime/signaling_session_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "config_test_support.hpp"
#include "signaling_test_support.hpp"
#include "vez/async/spawn.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/signaling/heartbeat_message.hpp"
#include "vez/signaling/message_size_limit.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::run_coroutine;
using testing::Ended;
using testing::eventually;
using testing::route_addresses;
using testing::FakeStunServer;
using testing::NetworkPeer;

// Every tick refreshes the endpoints by STUN before its heartbeat goes out: the period leaves room
// for that exchange on a loaded machine (under the sanitizers), so that a heartbeat sent at once
// is still told apart from one sent a period later.
constexpr auto kHeartbeat = 1s;

class SignalingSessionTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    auto started = fixtures::NetworkServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    state_ = AppState::in_folder(dir_);
  }

  // A session stored in the state, a STUN server, the inputs and options of the task.
  struct Running {
    testing::TestSession session;
    std::shared_ptr<FakeStunServer> stun;
    SessionInputs inputs;
    SignalingOptions options;
    Ended ended;
    // The private endpoint the heartbeats carry (the local endpoint when the machine has one).
    std::string private_endpoint;
  };

  Task<Running> start_session(asio::io_context& context, bool with_token = true) {
    Running r;
    r.session = co_await testing::start_test_session(state_);
    r.stun = FakeStunServer::start(context.get_executor(), "127.0.0.2", FakeStunServer::maps_to(testing::stun_mapped()));
    const std::string own_key = encode_base64(r.session.keys.public_key);
    if (with_token) {
      const json joined = co_await testing::join_at(server_->base_url(), own_key);
      replace(state_.access_token, joined.at("accessToken").get<std::string>());
    }
    const Endpoint initial = *parse_socket_address("192.168.1.20:51820");
    r.inputs = SessionInputs{.state = state_,
                             .signaling_server_url = server_->base_url(),
                             .own_public_key = own_key,
                             .network_name = "testnet",
                             .network_password = "testpass",
                             .device_name = "laptop",
                             .udp_relay_server = std::string("none"),
                             .initial_private_endpoint = initial,
                             .transport = r.session.udp};
    r.options.timings = {.heartbeat_interval = kHeartbeat, .reconnect_delay = 200ms, .fallback_sync_period = 300ms};
    r.options.stun_servers = testing::stun_servers_at(r.stun->endpoint());
    r.options.http = HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}};
    r.options.socket.connect_limit = 2s;
    r.options.socket.close_limit = 2s;
    const auto local = r.session.udp->local_endpoint();
    r.private_endpoint = format_socket_address(local && !local->address().is_unspecified() ? *local : initial);
    co_return r;
  }

  void spawn(asio::io_context& context, Running& r) {
    auto own = OwnSession::current(state_.runtime);
    ASSERT_TRUE(own);
    spawn_task(asio::make_strand(context), testing::then_mark(signaling_session_task(r.inputs, *own, r.options), r.ended),
               "test signaling session");
  }

  std::vector<json> entries_of_kind(const std::string& kind) {
    std::vector<json> out;
    for (auto& e : server_->requests()) {
      if (e.value("kind", "") == kind) out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<json> heartbeats() {
    std::vector<json> out;
    for (auto& e : entries_of_kind("ws_message")) {
      if (e.value("type", "") == "text") out.push_back(std::move(e));
    }
    return out;
  }

  std::unique_ptr<fixtures::NetworkServer> server_;
  AppState state_;
  testing::CapturedLog log_;
};

bool logged(const testing::CapturedLog& log, log::Level level, const std::string& prefix) {
  return std::ranges::any_of(log.lines(), [&](const testing::LogLine& line) {
    return line.level == level && line.message.starts_with(prefix);
  });
}

std::string warnings(const testing::CapturedLog& log) {
  std::string out;
  for (const auto& line : log.lines()) {
    if (line.level == log::Level::Warn) out += line.message + "\n";
  }
  return out;
}

TEST_F(SignalingSessionTest, HeartbeatsGoOutAtOnceThenEveryPeriodWithTheCurrentEndpoints) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context);
    testing::StopOnExit stop_stun{{r.stun}};
    spawn(context, r);
    EXPECT_TRUE(co_await eventually([&] { return heartbeats().size() >= 4; }));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended)) << "the task runs on after its session";

    const std::string expected = heartbeat_message_text(
        {.private_endpoint = r.private_endpoint, .public_endpoint = "203.0.113.7:40000"});
    const auto sent = heartbeats();
    for (const auto& message : sent) EXPECT_EQ(message.at("data"), expected);
    // The first right after the handshake, the next ones on the period's schedule: none early,
    // and none later than a loaded machine's delivery may make it (one that came late does not
    // move the ones after it).
    const auto handshakes = entries_of_kind("ws_handshake");
    EXPECT_EQ(handshakes.size(), 1u);
    if (handshakes.empty() || sent.size() < 4) co_return;
    const double period = std::chrono::duration<double>(kHeartbeat).count();
    EXPECT_LT(sent[0].at("time").get<double>() - handshakes[0].at("time").get<double>(), period / 2);
    const double first = sent[0].at("time").get<double>();
    for (std::size_t i = 1; i < sent.size(); ++i) {
      const double since_first = sent[i].at("time").get<double>() - first;
      EXPECT_GT(since_first, (static_cast<double>(i) - 0.5) * period) << i;
      EXPECT_LT(since_first, (static_cast<double>(i) + 1.0) * period) << i;
    }
    // The stop ends the session with a Close message.
    EXPECT_TRUE(co_await eventually([&] {
      const auto closed = entries_of_kind("ws_closed");
      return !closed.empty() && closed.back().value("by", "") == "client";
    }));
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(copy_of(state_.public_endpoint), "203.0.113.7:40000");
  EXPECT_TRUE(logged(log_, log::Level::Info, fmt::format("[WebSocket] Connected successfully to ws://127.0.0.2:{}", server_->port())));
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.message.find("token="), std::string::npos) << line.message;
  }
}

// One server event, the routes before it and what it leaves.
struct EventCase {
  const char* name;
  std::function<json(const std::map<std::string, NetworkPeer>&)> event;
  std::set<std::string> routes_after;
  std::map<std::string, std::string> new_names;  // peer_names entries the event adds
};

// The routes before every event: 10.77.0.3 ("a") and 10.77.0.4 ("b"), and 10.77.0.6 with a's key.
std::vector<EventCase> event_cases() {
  const auto peer_of = [](const std::map<std::string, NetworkPeer>& peers, const char* name) -> const NetworkPeer& {
    return peers.at(name);
  };
  return {
      {"PeerJoinedUnderPeerAddsARouteAndName",
       [=](const auto& p) { return json{{"type", "peer_joined"}, {"peer", peer_of(p, "c").entry("10.77.0.5", "127.0.0.2:41005", "desk")}}; },
       {"10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"}, {{"10.77.0.5", "desk"}}},
      {"PeerUpdatedAtTopLevel",
       [=](const auto& p) {
         json e = peer_of(p, "c").entry("10.77.0.5", "127.0.0.2:41005", "tablet");
         e["type"] = "peer_updated";
         return e;
       },
       {"10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"}, {{"10.77.0.5", "tablet"}}},
      {"PeerLeftByAddress", [](const auto&) { return json{{"type", "peer_left"}, {"peer", {{"vpnIp", "10.77.0.4"}}}}; },
       {"10.77.0.3", "10.77.0.6"}, {}},
      {"PeerLeftByKeyRemovesEveryRouteWithIt",
       [=](const auto& p) { return json{{"type", "peer_left"}, {"vpnIp", ""}, {"publicKey", peer_of(p, "a").key_text()}}; },
       {"10.77.0.4"}, {}},
      {"PeerLeftWithABadAddressRemovesNothing",
       [=](const auto& p) { return json{{"type", "peer_left"}, {"vpnIp", "10.77.0"}, {"publicKey", peer_of(p, "a").key_text()}}; },
       {"10.77.0.3", "10.77.0.4", "10.77.0.6"}, {}},
      {"PeersSyncKeepsOnlyTheListedPeers",
       [=](const auto& p) {
         return json{{"type", "peers_sync"},
                     {"peers", json::array({peer_of(p, "b").entry("10.77.0.4", "127.0.0.2:41004", "b"),
                                            peer_of(p, "c").entry("10.77.0.5", "127.0.0.2:41005", "c"),
                                            json{{"publicKey", "not base64!"}, {"vpnIp", "10.77.0.3"},
                                                 {"publicEndpoint", "127.0.0.2:41003"}}})}};
       },
       {"10.77.0.4", "10.77.0.5"}, {{"10.77.0.4", "b"}, {"10.77.0.5", "c"}}},
      {"PeersSyncEmptyRemovesEveryRoute", [](const auto&) { return json{{"type", "peers_sync"}, {"peers", json::array()}}; },
       {}, {}},
      {"PeersSyncWithoutAnArrayChangesNothing",
       [](const auto&) { return json{{"type", "peers_sync"}, {"peer", {{"peers", json::array()}}}}; },
       {"10.77.0.3", "10.77.0.4", "10.77.0.6"}, {}},
      {"TypeInOtherLetterCaseIsIgnored",
       [](const auto&) { return json{{"type", "Peer_Left"}, {"vpnIp", "10.77.0.4"}}; },
       {"10.77.0.3", "10.77.0.4", "10.77.0.6"}, {}},
      {"OwnKeyIsSkipped",
       [](const auto& p) {
         return json{{"type", "peer_joined"}, {"peer", p.at("self").entry("10.77.0.9", "127.0.0.2:41009", "me")}};
       },
       {"10.77.0.3", "10.77.0.4", "10.77.0.6"}, {}},
  };
}

TEST_F(SignalingSessionTest, EachServerEventChangesRoutesAndNamesAsItSays) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context);
    testing::StopOnExit stop_stun{{r.stun}};
    std::map<std::string, NetworkPeer> peers;
    peers["a"];
    peers["b"];
    peers["c"];
    peers["marker"];
    peers["self"].keys = r.session.keys;
    const std::size_t joins = server_->requests_to("/networks/join").size();
    spawn(context, r);
    EXPECT_TRUE(co_await eventually([&] { return server_->ws_connection_count() == 1; }));
    RoutingTable table = r.session.routing_table;
    // The connection first catches up with the member list; the events wait behind it, so once
    // its request is in and a marker's route is there, the catch-up has been applied.
    EXPECT_TRUE(co_await eventually([&] { return server_->requests_to("/networks/join").size() > joins; }));
    EXPECT_EQ(server_->push_event({{"type", "peer_joined"},
                                   {"peer", peers.at("marker").entry("10.77.0.99", "127.0.0.2:41099", "marker")}}),
              1);
    EXPECT_TRUE(co_await eventually([&] { return route_addresses(table).contains("10.77.0.99"); }));

    // (No SCOPED_TRACE: the coroutine moves between threads, and gtest keeps traces per thread.)
    for (const EventCase& c : event_cases()) {
      for (const auto& route : table.list_routes()) table.remove_route(route.vpn_ip);
      table.add_route(*VpnIp::parse("10.77.0.3"), PeerId::generate(), peers.at("a").keys.public_key,
                      *parse_socket_address("127.0.0.2:41003"));
      table.add_route(*VpnIp::parse("10.77.0.4"), PeerId::generate(), peers.at("b").keys.public_key,
                      *parse_socket_address("127.0.0.2:41004"));
      table.add_route(*VpnIp::parse("10.77.0.6"), PeerId::generate(), peers.at("a").keys.public_key,
                      *parse_socket_address("127.0.0.2:41006"));
      const auto names_before = copy_of(state_.peer_names);

      EXPECT_EQ(server_->push_event(c.event(peers)), 1) << c.name;
      // Events are handled in order: once the marker's route is there, the event has been handled.
      EXPECT_EQ(server_->push_event({{"type", "peer_joined"},
                                     {"peer", peers.at("marker").entry("10.77.0.99", "127.0.0.2:41099", "marker")}}),
                1);
      EXPECT_TRUE(co_await eventually([&] { return route_addresses(table).contains("10.77.0.99"); })) << c.name;
      table.remove_route(*VpnIp::parse("10.77.0.99"));

      EXPECT_EQ(route_addresses(table), c.routes_after) << c.name;
      auto names = copy_of(state_.peer_names);
      names.erase("10.77.0.99");
      auto expected_names = names_before;
      expected_names.erase("10.77.0.99");
      for (const auto& [address, name] : c.new_names) expected_names[address] = name;
      EXPECT_EQ(names, expected_names) << c.name;
      for (const auto& [address, name] : c.new_names) {
        EXPECT_EQ(table.resolve_hostname(name), VpnIp::parse(address)) << c.name;
      }
    }
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended));
  });
  ASSERT_TRUE(done);
  EXPECT_TRUE(logged(log_, log::Level::Info, "[WebSocket] Real-time event: Peer left VpnIp(10.77.0.4)"));
  EXPECT_TRUE(logged(log_, log::Level::Info, "[WebSocket] Real-time event: Peer left by pubkey VpnIp(10.77.0.3)"));
  EXPECT_TRUE(logged(log_, log::Level::Info, "[WebSocket] Real-time event: peer_joined for peer desk"));
}

struct EndCase {
  const char* name;
  std::function<int(fixtures::NetworkServer&)> end;
  std::string warning;
};

TEST_F(SignalingSessionTest, ReconnectsAfterTheServerEndsTheSession) {
  const std::vector<EndCase> cases{
      {"Close", [](fixtures::NetworkServer& s) { return s.ws_close(); }, "[WebSocket] Stream closed by remote"},
      {"EndOfStream", [](fixtures::NetworkServer& s) { return s.ws_end(); }, "[WebSocket] Stream closed by remote"},
      {"ProtocolError", [](fixtures::NetworkServer& s) { return s.ws_malformed(); }, "[WebSocket] Error reading frame: "},
  };
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context);
    testing::StopOnExit stop_stun{{r.stun}};
    // Only the heartbeat right after each connection: none is in flight when the server ends it.
    r.options.timings.heartbeat_interval = 60s;
    const std::size_t joins = server_->requests_to("/networks/join").size();
    spawn(context, r);
    std::size_t handshakes = 1;
    EXPECT_TRUE(co_await eventually([&] { return server_->ws_connection_count() == 1; }));
    for (const EndCase& c : cases) {
      EXPECT_TRUE(co_await eventually([&] { return heartbeats().size() >= handshakes; })) << c.name;
      EXPECT_EQ(c.end(*server_), 1) << c.name;
      ++handshakes;
      EXPECT_TRUE(co_await eventually([&] {
        return entries_of_kind("ws_handshake").size() >= handshakes && server_->ws_connection_count() == 1;
      })) << c.name;
      EXPECT_TRUE(logged(log_, log::Level::Warn, c.warning)) << c.name << "\n" << warnings(log_);
    }
    // Each reconnection came after the short wait, with no fallback sync in between: the only
    // joins are each connection's one catch-up with the member list.
    EXPECT_TRUE(co_await eventually(
        [&] { return server_->requests_to("/networks/join").size() == joins + handshakes; }));
    EXPECT_EQ(server_->requests_to("/networks/join").size(), joins + handshakes);
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended));
  });
  ASSERT_TRUE(done);
}

// A full peer list of 20,000 members (some 5 MB, over the socket's earlier 4 MiB bound) is applied.
// A message over the bound ends the session with one Warn line for the task, however often it
// comes, and each reconnection waits the usual delay first.
TEST_F(SignalingSessionTest, ALargePeerListIsAppliedAndOneOverTheBoundIsLoggedOnce) {
  constexpr int kMembers = 20000;
  json peers = json::array();
  for (int i = 0; i < kMembers; ++i) {
    std::vector<std::uint8_t> key(32, 0x5a);
    key[0] = static_cast<std::uint8_t>(i & 0xff);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    peers.push_back({{"publicKey", encode_base64(key)},
                     {"vpnIp", fmt::format("10.{}.{}.{}", 80 + i / 65536, (i / 256) % 256, i % 256)},
                     {"publicEndpoint", fmt::format("127.0.0.2:{}", 20000 + i)},
                     {"privateEndpoint", fmt::format("192.168.{}.{}:51820", (i / 256) % 256, i % 256)},
                     {"deviceName", fmt::format("device number {} of the office on the second floor", i)}});
  }
  const std::string sync = json{{"type", "peers_sync"}, {"peers", std::move(peers)}}.dump();
  ASSERT_GT(sync.size(), 4u * 1024 * 1024);
  // The head of a text frame that announces one byte more than the bound.
  std::string head = "\x81\x7f";
  const std::uint64_t length = kServerMessageMax + 1;
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  const std::string head_base64 = encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));

  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context);
    testing::StopOnExit stop_stun{{r.stun}};
    r.options.timings.heartbeat_interval = 60s;
    r.options.timings.reconnect_delay = 500ms;
    spawn(context, r);
    EXPECT_TRUE(co_await eventually([&] { return server_->ws_connection_count() == 1; }));
    RoutingTable table = r.session.routing_table;

    // Pushed from another thread: the server's send waits until the session reads.
    auto pushed = std::async(std::launch::async, [&] { return server_->push_text(sync); });
    // The members are applied in order: once the last one's route is there, the list is done.
    const VpnIp last = *VpnIp::parse(fmt::format("10.{}.{}.{}", 80 + (kMembers - 1) / 65536,
                                                 ((kMembers - 1) / 256) % 256, (kMembers - 1) % 256));
    EXPECT_TRUE(co_await eventually([&] { return table.get_peer_id(last).has_value(); }, 40s));
    EXPECT_EQ(table.list_routes().size(), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(pushed.get(), 1);

    for (std::size_t handshakes = 1; handshakes <= 2; ++handshakes) {
      // Generous: under the sanitizers the session takes its time over a list this long.
      EXPECT_TRUE(co_await eventually([&] {
        return entries_of_kind("ws_handshake").size() == handshakes && server_->ws_connection_count() == 1;
      }, 120s));
      const auto sent = std::chrono::steady_clock::now();
      server_->control("ws", {{"action", "malformed"}, {"raw_base64", head_base64}});
      EXPECT_TRUE(co_await eventually([&] { return entries_of_kind("ws_handshake").size() == handshakes + 1; }, 120s));
      EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms) << "the reconnection did not wait";
    }
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended));
  }, 4, std::chrono::minutes(5));  // the sanitizers make a list this long slow
  ASSERT_TRUE(done);
  const std::string too_large = "[WebSocket] Error reading frame: the server's message is larger than the limit of 32 MiB";
  EXPECT_EQ(std::ranges::count_if(log_.lines(),
                                  [&](const testing::LogLine& line) {
                                    return line.level == log::Level::Warn && line.message == too_large;
                                  }),
            1)
      << warnings(log_);
}

// A connection from which nothing comes (no heartbeat_ack, no event) for two heartbeat intervals
// counts as dead and is replaced; one that acknowledges its heartbeats stays. A change of the
// computer's addresses replaces the connection at once.
TEST_F(SignalingSessionTest, ASilentServerOrANetworkChangeGivesANewConnection) {
  struct Case {
    const char* name;
    bool acknowledged;  // the server answers heartbeats
    bool change;        // the network-change signal fires once the session is open
    std::size_t handshakes_within_5s;
    const char* line;  // logged when the connection is replaced
  };
  const std::vector<Case> cases{
      {"acknowledged heartbeats keep the connection", true, false, 1, nullptr},
      {"a silent server", false, false, 2, "[WebSocket] Nothing from the server for "},
      {"a network change", true, true, 2, "[WebSocket] The network changed: connecting again from the new address"},
  };
  for (const Case& c : cases) {
    server_->reset();
    server_->control("settings", {{"connected_ack", c.acknowledged}, {"heartbeat_ack", c.acknowledged}});
    const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      Running r = co_await start_session(context);
      testing::StopOnExit stop_stun{{r.stun}};
      r.inputs.network_changes = std::make_shared<NetworkChangeSignal>();
      spawn(context, r);
      EXPECT_TRUE(co_await eventually([&] { return server_->ws_connection_count() == 1; })) << c.name;
      if (c.change) {
        EXPECT_TRUE(co_await eventually([&] { return heartbeats().size() >= 1; })) << c.name;
        r.inputs.network_changes->changed();
      }
      co_await testing::sleep_for(5s);
      // No more connections than these 5 s allow; fewer only while a replacement, slow on a
      // loaded machine, is still on its way, so that one is waited for.
      const std::size_t handshakes_by_5s = entries_of_kind("ws_handshake").size();
      EXPECT_TRUE(co_await eventually([&] {
        return entries_of_kind("ws_handshake").size() >= c.handshakes_within_5s && server_->ws_connection_count() == 1;
      }, 60s)) << c.name << ": no new connection, or the replaced one was not closed";
      const std::size_t handshakes = entries_of_kind("ws_handshake").size();
      if (c.acknowledged && !c.change) {
        EXPECT_EQ(handshakes, c.handshakes_within_5s) << c.name;
      } else {
        // Dead after two silent seconds, then again two seconds after the new connection; after a
        // change, a new connection at once (and, on a loaded machine, perhaps one more if the new
        // connection's first acknowledgement came late).
        EXPECT_GE(handshakes, c.handshakes_within_5s) << c.name;
        EXPECT_LE(handshakes_by_5s, 3u) << c.name;
      }
      if (c.line) EXPECT_TRUE(logged(log_, c.change ? log::Level::Info : log::Level::Warn, c.line)) << c.name;
      EXPECT_EQ(server_->ws_connection_count(), 1) << c.name << ": the replaced connection was not closed";
      testing::end_test_session(state_);
      EXPECT_TRUE(co_await eventually(r.ended)) << c.name;
    });
    ASSERT_TRUE(done) << c.name;
  }
}

TEST_F(SignalingSessionTest, ARefusedHandshakeFallsBackToTheJoinEveryPeriod) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context);
    testing::StopOnExit stop_stun{{r.stun}};
    server_->script({.path = "/ws/network", .status = 401, .body = R"({"message":"Unauthorized"})", .count = std::nullopt});
    // A peer the answer lists, and a stale route the answer does not.
    NetworkPeer other;
    server_->add_member("testnet", other.entry("10.77.0.8", "127.0.0.2:41008", "desk"));
    r.session.routing_table.add_route(*VpnIp::parse("10.77.0.50"), PeerId::generate(), other.keys.public_key,
                                      *parse_socket_address("127.0.0.2:41050"));
    server_->clear_log();
    spawn(context, r);
    EXPECT_TRUE(co_await eventually([&] { return server_->requests_to("/networks/join").size() >= 3; }));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended));

    const auto joins = server_->requests_to("/networks/join");
    const auto handshakes = entries_of_kind("ws_handshake");
    EXPECT_GE(handshakes.size(), joins.size());  // one attempt before every sync
    const std::string expected_body = join_request_body({.device_name = "laptop",
                                                          .network_name = "testnet",
                                                          .password_hash = "testpass",
                                                          .private_endpoint = r.private_endpoint,
                                                          .public_endpoint = "203.0.113.7:40000",
                                                          .public_key = r.inputs.own_public_key});
    for (const auto& join : joins) {
      EXPECT_EQ(join.at("body"), expected_body);
      EXPECT_FALSE(join.at("headers").contains("authorization"));
    }
    const double period = 0.3;
    for (std::size_t i = 1; i < joins.size(); ++i) {
      EXPECT_GT(joins[i].at("time").get<double>() - joins[i - 1].at("time").get<double>(), period * 0.8);
    }
    // The answer is applied: the listed peer routed, the stale route gone.
    const auto routes = route_addresses(r.session.routing_table);
    EXPECT_TRUE(routes.contains("10.77.0.8"));
    EXPECT_FALSE(routes.contains("10.77.0.50"));
  });
  ASSERT_TRUE(done);
  EXPECT_TRUE(logged(log_, log::Level::Warn, "[WebSocket] Connection failed: "));
  EXPECT_TRUE(logged(log_, log::Level::Info, "[HTTP Fallback] Running periodic HTTP peer sync..."));
  EXPECT_EQ(copy_of(state_.peer_names).at("10.77.0.8"), "desk");
}

TEST_F(SignalingSessionTest, WithoutATokenOnlyTheFallbackRuns) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context, /*with_token=*/false);
    testing::StopOnExit stop_stun{{r.stun}};
    spawn(context, r);
    EXPECT_TRUE(co_await eventually([&] { return server_->requests_to("/networks/join").size() >= 2; }));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended));
    EXPECT_TRUE(entries_of_kind("ws_handshake").empty());
  });
  ASSERT_TRUE(done);
  EXPECT_FALSE(logged(log_, log::Level::Info, "[WebSocket] Attempting connection"));
}

TEST_F(SignalingSessionTest, BlockedStopsTheVpnAndSendsTheDisconnect) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context);
    testing::StopOnExit stop_stun{{r.stun}};
    NodeConfig config = new_node_config("c2VjcmV0", r.session.keys.public_key);
    config.signaling_server_url = server_->base_url();
    config.network_name = "testnet";
    config.network_password = "testpass";
    EXPECT_TRUE(save_config_file(config_path(), config));
    spawn(context, r);
    EXPECT_TRUE(co_await eventually([&] { return server_->ws_connection_count() == 1; }));
    server_->push_event({{"type", "blocked"}, {"message", "Removed by the administrator"}});
    EXPECT_TRUE(co_await eventually(r.ended));
    EXPECT_FALSE(state_.runtime->value.has_value());
    EXPECT_TRUE(r.session.token.is_cancelled());
    const auto disconnects = server_->requests_to("/networks/disconnect");
    EXPECT_EQ(disconnects.size(), 1u);
    if (!disconnects.empty()) {
      EXPECT_EQ(disconnects[0].at("body"),
                fmt::format(R"({{"networkName":"testnet","passwordHash":"testpass","publicKey":"{}"}})",
                            r.inputs.own_public_key));
    }
  });
  ASSERT_TRUE(done);
  EXPECT_TRUE(logged(log_, log::Level::Error, "[WebSocket] Device has been BLOCKED: Removed by the administrator"));
  EXPECT_TRUE(logged(log_, log::Level::Info, "Stopping VPN runtime..."));
}

}  // namespace
}  // namespace vez
