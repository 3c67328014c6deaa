// The network-change task against the test network server, with the address changes fired by the
// test: the join request with the new endpoints, the answer applied (names, routes, removal), no
// change on a STUN failure or an answer without "peers", and the end with its session while it
// waits for a change.
#include "vez/runtime/network_change_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "captured_log.hpp"
#include "signaling_test_support.hpp"
#include "vez/async/spawn.hpp"
#include "vez/fixtures/network_server.hpp"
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
using testing::ChangeTrigger;
using testing::NetworkPeer;

// Matches on the start of the message because the rest may hold a value the test cannot foretell,
// such as the generated peer id after "PeerId(".
std::size_t count_lines(const testing::CapturedLog& log, const std::string& prefix) {
  return static_cast<std::size_t>(std::ranges::count_if(log.lines(), [&](const testing::LogLine& line) {
    return line.message.starts_with(prefix);
  }));
}

// Each test builds a session with start_session, starts the task with spawn, fires trigger_ in
// place of a real address change and reads trigger_.waits to learn when the task is back at
// waiting. Server, state, trigger and log belong to the fixture, so they outlive the coroutine and
// can still be checked after it.
class NetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fixtures::NetworkServer::start();
    // A fatal failure here leaves SetUp before the dereference below, and googletest then skips
    // the test body, so no test meets an empty server_.
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  // What a test keeps while the task runs. It lives in the frame of the test's coroutine, which
  // waits for `ended` before it returns.
  struct Running {
    testing::TestSession session;
    std::shared_ptr<FakeStunServer> stun;
    SessionInputs inputs;
    NetworkChangeOptions options;
    Ended ended;
  };

  // The order counts: the inputs take the public key and UDP transport of the session, and the
  // options take the endpoint of the STUN server, so both must be started before these are filled
  // in.
  Task<Running> start_session(asio::io_context& context, FakeStunServer::Script stun_script) {
    Running r;
    r.session = co_await testing::start_test_session(state_);
    r.stun = FakeStunServer::start(context.get_executor(), "127.0.0.2", std::move(stun_script));
    r.inputs = SessionInputs{.state = state_,
                             .signaling_server_url = server_->base_url(),
                             .own_public_key = encode_base64(r.session.keys.public_key),
                             .network_name = "testnet",
                             .network_password = "testpass",
                             .device_name = "laptop",
                             .initial_private_endpoint = *parse_socket_address("192.168.1.20:51820"),
                             .transport = r.session.udp};
    r.options.debounce = 20ms;
    r.options.stun_servers = testing::stun_servers_at(r.stun->endpoint());
    r.options.http = HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}};
    r.options.wait_for_change = trigger_.wait();
    co_return r;
  }

  void spawn(asio::io_context& context, Running& r) {
    // Binds the task to the session that is current at this point, so start_session has to come
    // first. end_test_session later ends this session, and the task must end with it.
    auto own = OwnSession::current(state_.runtime);
    // On failure this returns from spawn only: the task is not started, the test goes on, and its
    // wait for r.ended fails.
    ASSERT_TRUE(own);
    spawn_task(asio::make_strand(context), testing::then_mark(network_change_task(r.inputs, *own, r.options), r.ended),
               "test network change");
  }

  std::unique_ptr<fixtures::NetworkServer> server_;
  AppState state_ = AppState::in_folder("/nonexistent");
  ChangeTrigger trigger_;
  testing::CapturedLog log_;
};

TEST_F(NetworkChangeTest, AChangeRejoinsWithTheNewEndpointsAndAppliesTheAnswer) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context, FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
    testing::StopOnExit stop_stun{{r.stun}};
    NetworkPeer desk, printer;
    server_->add_member("testnet", desk.entry("10.77.0.8", "127.0.0.2:41008", "desk"));
    server_->add_member("testnet", printer.entry("10.77.0.9", "not an endpoint", "printer"));
    // The copy shares its routes with the session's table: what the task adds and removes is read
    // back through it below.
    RoutingTable table = r.session.routing_table;
    // Both routes start with endpoints that parse, so their removal has to come from the server's
    // answer and not from the routes themselves.
    table.add_route(*VpnIp::parse("10.77.0.9"), PeerId::generate(), printer.keys.public_key,
                    *parse_socket_address("127.0.0.2:41009"));
    table.add_route(*VpnIp::parse("10.77.0.50"), PeerId::generate(), desk.keys.public_key,
                    *parse_socket_address("127.0.0.2:41050"));
    replace(state_.public_endpoint, std::string("203.0.113.7:40000"));
    spawn(context, r);

    trigger_.fire();
    EXPECT_TRUE(co_await eventually([&] { return !server_->requests_to("/networks/join").empty(); }));
    EXPECT_TRUE(co_await eventually([&] { return route_addresses(table).contains("10.77.0.8"); }));
    EXPECT_TRUE(co_await eventually([&] { return *trigger_.waits >= 2; }));  // the cycle is over
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended)) << "the task waits on after its session";

    const auto local = r.session.udp->local_endpoint();
    const std::string private_endpoint =
        local && !local->address().is_unspecified() ? format_socket_address(*local) : "192.168.1.20:51820";
    const auto joins = server_->requests_to("/networks/join");
    EXPECT_EQ(joins.size(), 1u);
    // ASSERT cannot be used here because it leaves with a plain `return`, which a coroutine does
    // not allow. The `if` keeps joins[0] from being read when no request came.
    if (!joins.empty()) {
      EXPECT_EQ(joins[0].at("body"), join_request_body({.device_name = "laptop",
                                                         .network_name = "testnet",
                                                         .password_hash = "testpass",
                                                         .private_endpoint = private_endpoint,
                                                         .public_endpoint = "198.51.100.20:50000",
                                                         .public_key = r.inputs.own_public_key}));
      EXPECT_FALSE(joins[0].at("headers").contains("authorization"));
    }
    // The listed peer routed and named; the one with an unusable endpoint and the unlisted one gone.
    EXPECT_EQ(route_addresses(table), (std::set<std::string>{"10.77.0.8"}));
    EXPECT_EQ(table.resolve_hostname("desk"), VpnIp::parse("10.77.0.8"));
    // The own name under the address the server gave (the join's own entry is not routed).
    EXPECT_TRUE(table.resolve_hostname("laptop"));
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(copy_of(state_.public_endpoint), "198.51.100.20:50000");
  EXPECT_EQ(copy_of(state_.peer_names).at("10.77.0.8"), "desk");
  // Exactly one punch, to desk: the printer's endpoint does not parse, so there is nowhere to send
  // one.
  EXPECT_EQ(count_lines(log_, "Sending NAT keepalive/hole-punch (network change) to peer PeerId("), 1u);
}

TEST_F(NetworkChangeTest, AStunFailureChangesNothingAndTheNextChangeTriesAgain) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context, FakeStunServer::silent());
    testing::StopOnExit stop_stun{{r.stun}};
    replace(state_.public_endpoint, std::string("203.0.113.7:40000"));
    spawn(context, r);
    trigger_.fire();
    // The first fire() ends wait 1, so a count of 2 means the task has given up on the silent STUN
    // server and waits again. The second fire() ends wait 2, and a count of 3 closes the second
    // cycle.
    EXPECT_TRUE(co_await eventually([&] { return *trigger_.waits >= 2; }));  // after the STUN wait
    trigger_.fire();
    EXPECT_TRUE(co_await eventually([&] { return *trigger_.waits >= 3; }));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended));
    EXPECT_TRUE(server_->requests_to("/networks/join").empty());
    // Counted from this client only: see requests_from_port.
    const auto own = r.session.udp->local_endpoint();
    EXPECT_TRUE(own.has_value());
    // Two changes give two requests: one per cycle, with no repeat inside a cycle.
    if (own) EXPECT_EQ(r.stun->requests_from_port(own->port()), 2);
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(copy_of(state_.public_endpoint), "203.0.113.7:40000");
  // The prefix is shorter than in the test above, so a punch logged with another reason than
  // "(network change)" would be counted too.
  EXPECT_EQ(count_lines(log_, "Sending NAT"), 0u);
}

TEST_F(NetworkChangeTest, AnAnswerWithoutPeersLeavesEveryRoute) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    Running r = co_await start_session(context, FakeStunServer::maps_to(testing::stun_mapped()));
    testing::StopOnExit stop_stun{{r.stun}};
    // The refusal is valid JSON but has no "peers". Taking the missing list for an empty one would
    // remove every route.
    server_->script("/networks/join", 401, R"({"message":"Invalid network password"})");
    RoutingTable table = r.session.routing_table;
    // The same address that the first test sees removed when the server sends a list without it;
    // here there is no list, so it has to stay.
    table.add_route(*VpnIp::parse("10.77.0.50"), PeerId::generate(), r.session.keys.public_key,
                    *parse_socket_address("127.0.0.2:41050"));
    spawn(context, r);
    trigger_.fire();
    EXPECT_TRUE(co_await eventually([&] { return *trigger_.waits >= 2; }));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(r.ended));
    // One change leads to one request, so the refused join was not repeated within the cycle.
    EXPECT_EQ(server_->requests_to("/networks/join").size(), 1u);
    EXPECT_EQ(route_addresses(table), (std::set<std::string>{"10.77.0.50"}));
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(copy_of(state_.public_endpoint), "203.0.113.7:40000");
}

}  // namespace
}  // namespace vez
