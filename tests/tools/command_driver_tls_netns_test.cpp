// The command driver's --ca-file against a client whose server URL is HTTPS under the test CA:
// with the CA, the join, the session's signaling WebSocket (wss://) and the exit stop's
// disconnect all go over TLS to the server; without it, the join is refused at the TLS check and
// the server hears no request at all.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "vez/test_support/two_client_network.hpp"

namespace vez {
namespace {

using test_support::TwoClientNetwork;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kA = 0;

struct TlsCase {
  const char* name;
  bool trust_test_ca;
};

class CommandDriverTls : public ::testing::TestWithParam<TlsCase> {
 protected:
  void SetUp() override {
    if (auto why = TwoClientNetwork::unavailable()) GTEST_SKIP() << *why;
  }
};

// The request log's entries of one kind (and path, for HTTP).
std::vector<json> entries(fixtures::NetworkServer& server, std::string_view kind, std::string_view path = {}) {
  std::vector<json> found;
  for (const json& entry : server.requests()) {
    if (entry.value("kind", "") == kind && (path.empty() || entry.value("path", "") == path)) found.push_back(entry);
  }
  return found;
}

TEST_P(CommandDriverTls, TheTestCaAppliesToEveryConnectionToTheServer) {
  const TlsCase& row = GetParam();
  auto created = TwoClientNetwork::create({.placement = TwoClientNetwork::Placement::routed,
                                           .https = true,
                                           .trust_test_ca = row.trust_test_ca});
  ASSERT_TRUE(created) << created.error();
  TwoClientNetwork& net = **created;
  fixtures::NetworkServer& server = net.server();

  const auto joined = net.join(kA);
  if (!row.trust_test_ca) {
    ASSERT_FALSE(joined) << *joined;
    EXPECT_EQ(joined.error(),
              "Unable to connect to the network server. Please check your internet connection or the server address.");
    // Once the driver has ended, its log is whole.
    test_support::CommandDriver& driver = *net.driver(kA);
    EXPECT_EQ(driver.finish(), 0) << driver.log();
    EXPECT_NE(driver.log().find("failed: TLS handshake with the server failed: certificate verify failed"),
              std::string::npos)
        << driver.log();
    EXPECT_EQ(server.requests().size(), 0u) << server.requests().dump();
    return;
  }

  ASSERT_TRUE(joined) << joined.error() << net.driver_logs();
  ASSERT_TRUE(net.wait_for_signaling(kA)) << net.driver_logs();
  const auto joins = entries(server, "http", "/networks/join");
  ASSERT_EQ(joins.size(), 1u) << server.requests().dump();
  EXPECT_EQ(joins[0].value("scheme", ""), "https");
  const auto handshakes = entries(server, "ws_handshake");
  ASSERT_EQ(handshakes.size(), 1u) << server.requests().dump();
  EXPECT_EQ(handshakes[0].value("scheme", ""), "https");
  EXPECT_EQ(handshakes[0]["status"], 101) << handshakes[0].dump();

  // The exit stop tells the server over the same TLS.
  EXPECT_EQ(net.stop_client(kA), 0);
  const auto disconnects = entries(server, "http", "/networks/disconnect");
  ASSERT_EQ(disconnects.size(), 1u) << server.requests().dump() << net.driver_logs();
  EXPECT_EQ(disconnects[0].value("scheme", ""), "https");
  EXPECT_EQ(disconnects[0]["status"], 200) << disconnects[0].dump();
}

INSTANTIATE_TEST_SUITE_P(Trust, CommandDriverTls,
                         ::testing::Values(TlsCase{"WithTheTestCa", true}, TlsCase{"WithoutIt", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vez
