// A join that fails after the network server took the device in leaves the network again before
// it answers, so that no peer keeps a member that never comes; one that the server refused sends
// nothing more. Against the test network server and a scripted STUN server on 127.0.0.2, with a
// driver library that cannot be loaded, so that no adapter can be made.
#include "vez/runtime/join_network.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>
#include <string>

#include "config_test_support.hpp"
#include "signaling_test_support.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using test_support::run_coroutine;
using testing::FakeStunServer;

class JoinNetworkTest : public testing::ConfigFolderTest {
 protected:
  static void SetUpTestSuite() { suite_server_.start(); }
  static void TearDownTestSuite() { suite_server_.stop(); }

  void SetUp() override {
    ConfigFolderTest::SetUp();
    server_ = suite_server_.fresh();
    ASSERT_NE(server_, nullptr) << suite_server_.error();
    state_ = AppState::in_folder(dir_);
    // A stored identity that names the test server and switches the relay off.
    NodeConfig config = new_node_config(encode_base64(keys_.secret), keys_.public_key);
    config.signaling_server_url = server_->base_url();
    config.udp_relay_server = "disabled";
    ASSERT_TRUE(save_config_file(config_path(), config));
  }

  // The join's answer, with every port on 127.0.0.2 or chosen by the system.
  std::expected<std::string, std::string> join(const std::string& password) {
    std::expected<std::string, std::string> answer = std::unexpected(std::string("the join did not end"));
    const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      auto stun = FakeStunServer::start(context.get_executor(), "127.0.0.2",
                                        FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
      testing::StopOnExit stop_stun{{stun}};
      JoinOptions options;
      options.stun_servers = testing::stun_servers_at(stun->endpoint());
      options.http = HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}};
      options.driver_library = "/nonexistent/libwintun.so";
      options.listen_port = 0;
      answer = co_await join_network(state_, "testnet", password, options);
    });
    EXPECT_TRUE(done);
    return answer;
  }

  static inline fixtures::SuiteNetworkServer suite_server_;
  fixtures::NetworkServer* server_ = nullptr;
  AppState state_;
  KeyPair keys_ = generate_keypair();
};

TEST_F(JoinNetworkTest, AJoinThatFailsAfterTheServerTookTheDeviceInLeavesTheNetworkBeforeItAnswers) {
  constexpr std::string_view kInternal = "An unexpected internal error occurred. Please refer to the log file for details.";
  constexpr std::string_view kUnreachable =
      "Unable to connect to the network server. Please check your internet connection or the server address.";
  struct Case {
    const char* name;
    std::function<void(fixtures::NetworkServer&)> arrange;  // the server's answer to the join
    std::string password;
    std::string answer;
    bool accepted;  // the server may hold the device: a disconnect must follow
  };
  const auto answering = [](int status, std::string body) {
    return [status, body](fixtures::NetworkServer& server) { server.script("/networks/join", status, body); };
  };
  const auto as_it_is = [](fixtures::NetworkServer&) {};
  const std::vector<Case> cases = {
      {"no adapter after the join", as_it_is, "testpass", std::string(kCreateAdapterFailedSentence), true},
      {"2xx without vpnIp", answering(200, R"({"accessToken":"at"})"), "testpass", std::string(kInternal), true},
      {"vpnIp a number", answering(200, R"({"vpnIp":7})"), "testpass", std::string(kInternal), true},
      {"vpnIp not an address", answering(200, R"({"vpnIp":"10.77.0"})"), "testpass", std::string(kInternal), true},
      {"2xx not JSON", answering(200, "<html>joined</html>"), "testpass", std::string(kInternal), true},
      {"time-out after the request arrived",
       [](fixtures::NetworkServer& server) { server.script_hang("/networks/join"); }, "testpass",
       std::string(kUnreachable), true},
      {"refused by the server", as_it_is, "wrong password",
       "Incorrect password. Please verify your credentials and try again.", false},
      {"404", answering(404, R"({"statusCode":404,"message":"Network not found"})"), "testpass",
       "The specified network was not found. Please check the name and try again.", false},
      {"server error", answering(503, "down"), "testpass", "A server error occurred. Please try again later.", false},
      {"no server",
       [](fixtures::NetworkServer& server) { server.stop_listening(); }, "testpass", std::string(kUnreachable),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    c.arrange(*server_);
    const auto answer = join(c.password);
    EXPECT_TRUE(!answer && answer.error().starts_with(c.answer)) << (answer ? *answer : answer.error());
    server_->release_hangs();
    server_->start_listening();

    // Already there when the join answers.
    const auto disconnects = server_->requests_to("/networks/disconnect");
    ASSERT_EQ(disconnects.size(), c.accepted ? 1u : 0u) << server_->requests().dump();
    if (c.accepted) {
      EXPECT_EQ(disconnects.front().value("body", std::string()),
                R"({"networkName":"testnet","passwordHash":"testpass","publicKey":")" +
                    encode_base64(keys_.public_key) + R"("})");
      // A real member (the server's own answer to the join) is let go.
      if (c.name == std::string_view("no adapter after the join")) EXPECT_EQ(disconnects.front().value("status", 0), 200);
    }
    // No member is left behind either way.
    const auto networks = server_->state()["networks"];
    for (const auto& network : networks) {
      EXPECT_TRUE(network.value("members", nlohmann::json::array()).empty()) << network.dump();
    }
  }
}

}  // namespace
}  // namespace vez
