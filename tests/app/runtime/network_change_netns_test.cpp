// The network-change task in a network namespace of its own, with the system's wait for address
// changes: an address added to the namespace's interface makes the task re-join with its new
// endpoints and apply the answer. The network server and the STUN server run in the namespace.
// (A veth pair with both ends inside stands in for a network card, with the default route on it.)
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <chrono>
#include <set>
#include <string>

#include "signaling_test_support.hpp"
#include "vez/async/spawn.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/runtime/network_change_task.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::NetnsTest;
using test_support::run_coroutine;
using testing::eventually;
using testing::FakeStunServer;

class NetworkChangeNetnsTest : public NetnsTest {};

TEST_F(NetworkChangeNetnsTest, AnAddressChangeRejoinsWithTheNewEndpointsAndAppliesTheAnswer) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.201.0.1/32", "dev", "lo"},
           {"link", "add", "vz0", "type", "veth", "peer", "name", "vz0p"},
           {"link", "set", "vz0p", "up"},
           {"addr", "add", "192.0.2.10/24", "dev", "vz0"},
           {"link", "set", "vz0", "up"},
           {"route", "add", "default", "via", "192.0.2.1", "dev", "vz0"}}) {
    ASSERT_TRUE(ns().ip_ok(args));
  }
  fixtures::NetworkServer::Options server_options;
  server_options.address = "10.201.0.1";
  server_options.netns = ns().name();
  auto started = fixtures::NetworkServer::start(server_options);
  ASSERT_TRUE(started) << started.error();
  fixtures::NetworkServer& server = **started;
  testing::NetworkPeer desk;
  server.add_member("testnet", desk.entry("10.77.0.8", "10.201.0.1:41008", "desk"));

  AppState state = AppState::in_folder("/nonexistent");
  ns().run([&] {
    const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      auto session = co_await testing::start_test_session(state);
      auto stun = FakeStunServer::start(context.get_executor(), "10.201.0.1",
                                        FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
      testing::StopOnExit stop_stun{{stun}};
      const SessionInputs inputs{.state = state,
                                 .signaling_server_url = server.base_url(),
                                 .own_public_key = encode_base64(session.keys.public_key),
                                 .network_name = "testnet",
                                 .network_password = "testpass",
                                 .device_name = "laptop",
                                 .initial_private_endpoint = *parse_socket_address("192.168.1.20:51820"),
                                 .transport = session.udp};
      NetworkChangeOptions options;
      options.debounce = 100ms;
      options.stun_servers = testing::stun_servers_at(stun->endpoint());
      options.http = HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}};
      auto own = OwnSession::current(state.runtime);
      EXPECT_TRUE(own);
      if (!own) co_return;
      testing::Ended ended;
      spawn_task(asio::make_strand(context), testing::then_mark(network_change_task(inputs, *own, options), ended),
                 "test network change");

      // The wait subscribes on its own thread: change the addresses until a change is seen.
      bool joined = false;
      for (int i = 0; i < 20 && !joined; ++i) {
        EXPECT_TRUE(ns().ip_ok({"addr", "add", "192.0.2." + std::to_string(20 + i) + "/24", "dev", "vz0"}));
        joined = co_await eventually([&] { return !server.requests_to("/networks/join").empty(); }, 300ms);
      }
      EXPECT_TRUE(joined) << "no join after 20 address changes";
      EXPECT_TRUE(co_await eventually([&] {
        for (const auto& route : session.routing_table.list_routes()) {
          if (route.vpn_ip.to_string() == "10.77.0.8") return true;
        }
        return false;
      }));
      const auto joins = server.requests_to("/networks/join");
      const auto local = session.udp->local_endpoint();
      EXPECT_TRUE(local);
      if (!joins.empty() && local) {
        EXPECT_EQ(local->address().to_string(), "192.0.2.10");
        EXPECT_EQ(joins[0].at("body"), join_request_body({.device_name = "laptop",
                                                           .network_name = "testnet",
                                                           .password_hash = "testpass",
                                                           .private_endpoint = format_socket_address(*local),
                                                           .public_endpoint = "198.51.100.20:50000",
                                                           .public_key = inputs.own_public_key}));
      }
      EXPECT_EQ(copy_of(state.public_endpoint), "198.51.100.20:50000");
      EXPECT_EQ(copy_of(state.peer_names).at("10.77.0.8"), "desk");

      // The stop ends the task while it waits for the next change.
      testing::end_test_session(state);
      EXPECT_TRUE(co_await eventually(ended));
    });
    EXPECT_TRUE(done);
  });
}

}  // namespace
}  // namespace vez
