// Each session task belongs to the session that started it: after a stop and a quick join, the
// old tasks end at once (with the shipped periods, long before any of them would next look at the
// `runtime` cell) and none of them touches the new session.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <chrono>

#include "signaling_test_support.hpp"
#include "vez/async/spawn.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/fixtures/fixture_process.hpp"
#include "vez/runtime/keepalive_task.hpp"
#include "vez/runtime/network_change_task.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/runtime/relay_registration_task.hpp"
#include "vez/runtime/signaling_session_task.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_coroutine;
using testing::Ended;
using testing::eventually;
using testing::FakeStunServer;

// One handle is taken while the first session runs, then asked the same questions again once a
// second session has replaced the first in the same `AppState`. The same calls must change their
// answers although the cell is filled both times.
TEST(OwnSessionTest, TellsItsSessionFromALaterOne) {
  AppState state = AppState::in_folder("/nonexistent");
  const bool done = run_coroutine([&]() -> Task<void> {
    EXPECT_FALSE(OwnSession::current(state.runtime));
    auto first = co_await testing::start_test_session(state);
    const auto own = OwnSession::current(state.runtime);
    EXPECT_TRUE(own && own->is_running() && own->parts());
    // EXPECT only records a failure and goes on, and ASSERT's plain `return` is not allowed in a
    // coroutine, so this check is what guards the dereferences of `own` below.
    if (!own) co_return;
    EXPECT_TRUE(co_await own->pause(1ms));

    testing::end_test_session(state);
    // The second session is in place before the old handle is asked again. A handle that only
    // looked whether some session is stored would still answer yes here.
    auto second = co_await testing::start_test_session(state);
    EXPECT_NE(first.id, second.id);
    EXPECT_FALSE(own->is_running()) << "a later join's session counts as its own";
    EXPECT_FALSE(own->parts());
    EXPECT_FALSE(co_await own->pause(10s)) << "the pause of a stopped session does not end at once";
    // A fresh handle sees a running session, so the refusals above come from which session the old
    // handle belongs to, not from an empty cell.
    EXPECT_TRUE(OwnSession::current(state.runtime)->is_running());
    testing::end_test_session(state);
  });
  ASSERT_TRUE(done);
}

// Four tasks start under one session, which is then stopped and replaced by another with the same
// peer and relay. The test checks how soon the tasks return, and then that neither the new
// transport, the server's log nor the stored public endpoint shows a trace of them.
TEST(SessionOwnershipTest, OldTasksEndAfterAStopAndAQuickJoin) {
  auto started = fixtures::NetworkServer::start();
  ASSERT_TRUE(started) << started.error();
  fixtures::NetworkServer& server = **started;
  auto relay = fixtures::FixtureProcess::start({fixtures::udp_relay_path(), "--report-registrations", "127.0.0.2"});
  ASSERT_TRUE(relay);
  // The first line the relay process prints is its port, so this also waits until the port is
  // known.
  const auto relay_port = relay->read_line(10s);
  ASSERT_TRUE(relay_port);
  const Endpoint relay_endpoint(asio::ip::make_address_v4("127.0.0.2"), static_cast<std::uint16_t>(std::stoi(*relay_port)));
  AppState state = AppState::in_folder("/nonexistent");
  testing::ChangeTrigger trigger;

  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto stun = FakeStunServer::start(context.get_executor(), "127.0.0.2", FakeStunServer::maps_to(testing::stun_mapped()));
    testing::StopOnExit stop_stun{{stun}};
    auto old_session = co_await testing::start_test_session(state);
    const std::string old_key = encode_base64(old_session.keys.public_key);
    const auto joined = co_await testing::join_at(server.base_url(), old_key);
    // The signaling task opens a WebSocket only when a token is stored; without one it would run
    // just the HTTP fallback, and the wait for a WebSocket message below would fail.
    replace(state.access_token, joined.at("accessToken").get<std::string>());
    testing::NetworkPeer peer;
    const Endpoint peer_endpoint = *parse_socket_address("127.0.0.2:41003");
    // A member at the server too: the WebSocket's catch-up with the member list keeps its route.
    server.add_member("testnet", peer.entry("10.77.0.3", "127.0.0.2:41003", "peer"));
    // The encryptor and the route must be given the same id, since it links the route to the keys
    // set up for that peer.
    const PeerId old_peer_id = PeerId::generate();
    EXPECT_TRUE(old_session.encryptor->perform_handshake(old_peer_id, peer.keys.public_key));
    old_session.routing_table.add_route(*VpnIp::parse("10.77.0.3"), old_peer_id, peer.keys.public_key, peer_endpoint);
    old_session.routing_table.set_relay_endpoint(relay_endpoint);

    // The four tasks of the old session, with the shipped periods.
    const auto own = OwnSession::current(state.runtime);
    EXPECT_TRUE(own);
    if (!own) co_return;
    Ended keepalive, registration, signaling, network_change;
    // Each call makes a new strand: the steps of one task never overlap, while the four tasks may
    // run in parallel.
    const auto strand = [&] { return asio::make_strand(context); };
    spawn_task(strand(), testing::then_mark(keepalive_task(*own), keepalive), "old keepalive");
    spawn_task(strand(),
               testing::then_mark(relay_registration_task(old_session.keys.public_key, *own, old_session.routing_table,
                                                          old_session.udp),
                                  registration),
               "old relay registration");
    // The timings stay at their defaults on purpose. With short ones, a task that ends only at its
    // next periodic look could still pass the one-second check.
    SignalingOptions signaling_options;
    signaling_options.stun_servers = testing::stun_servers_at(stun->endpoint());
    signaling_options.http = HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}};
    const SessionInputs signaling_inputs{.state = state,
                                         .signaling_server_url = server.base_url(),
                                         .own_public_key = old_key,
                                         .network_name = "testnet",
                                         .network_password = "testpass",
                                         .device_name = "laptop",
                                         .udp_relay_server = std::string("none"),
                                         .initial_private_endpoint = *parse_socket_address("192.168.1.20:51820"),
                                         .transport = old_session.udp};
    spawn_task(strand(), testing::then_mark(signaling_session_task(signaling_inputs, *own, signaling_options), signaling),
               "old signaling session");
    NetworkChangeOptions change_options;
    change_options.stun_servers = signaling_options.stun_servers;
    change_options.http = signaling_options.http;
    change_options.wait_for_change = trigger.wait();
    const SessionInputs change_inputs{.state = state,
                                      .signaling_server_url = server.base_url(),
                                      .own_public_key = old_key,
                                      .network_name = "testnet",
                                      .network_password = "testpass",
                                      .device_name = "laptop",
                                      .initial_private_endpoint = *parse_socket_address("192.168.1.20:51820"),
                                      .transport = old_session.udp};
    spawn_task(strand(), testing::then_mark(network_change_task(change_inputs, *own, change_options), network_change),
               "old network change");

    // Running: the burst for the unreached peer, a WebSocket session with its first heartbeat.
    EXPECT_TRUE(co_await eventually([&] { return old_session.transport->sent_count() >= 33; }));
    EXPECT_TRUE(co_await eventually([&] { return !server.ws_messages().empty(); }));

    // The stop, and at once a new session with the same peer.
    co_await stop_vpn_runtime(state);
    // No pause comes between the stop and this start, so an old task that looks at the cell late
    // finds another session there, not an empty cell.
    auto new_session = co_await testing::start_test_session(state);
    const PeerId new_peer_id = PeerId::generate();
    EXPECT_TRUE(new_session.encryptor->perform_handshake(new_peer_id, peer.keys.public_key));
    new_session.routing_table.add_route(*VpnIp::parse("10.77.0.3"), new_peer_id, peer.keys.public_key, peer_endpoint);
    // The new session gets the same route and relay so that a stray old task would have somewhere
    // to send; with an empty table, a count of zero would prove little.
    new_session.routing_table.set_relay_endpoint(relay_endpoint);
    // Must come after the stop: the log still holds the old session's heartbeats, which would fail
    // the check for empty messages below.
    server.clear_log();
    // A marker value: a STUN refresh by an old task would overwrite it with the mapped address of
    // the fake server.
    replace(state.public_endpoint, std::string("kept"));
    // Fired only now, so that the network-change task is woken while the new session is already in
    // the cell.
    trigger.fire();

    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await eventually(keepalive)) << "keepalive";
    EXPECT_TRUE(co_await eventually(registration)) << "relay registration";
    EXPECT_TRUE(co_await eventually(signaling)) << "signaling session";
    EXPECT_TRUE(co_await eventually(network_change)) << "network change";
    // One start time serves all four waits, so the second is the limit for all the tasks together,
    // not for each.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s) << "the old tasks waited for their next look at the cell";

    // Nothing of the old tasks reached the new session or the server.
    co_await testing::sleep_for(200ms);
    // This test starts no tasks for the new session, so even one datagram counted here would come
    // from an old one.
    EXPECT_EQ(new_session.transport->sent_count(), 0u);
    EXPECT_TRUE(server.requests_to("/networks/join").empty());
    EXPECT_TRUE(server.ws_messages().empty());
    EXPECT_EQ(copy_of(state.public_endpoint), "kept");
    testing::end_test_session(state);
  });
  ASSERT_TRUE(done);
}

}  // namespace
}  // namespace vez
