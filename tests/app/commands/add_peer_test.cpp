/*
 * Runs add_peer against a session planted by hand, with no ports or device behind it. The
 * session's handle is built from the fixture's table_, so routes that add_peer sets through the
 * session can be read back there. The tests also look at the error log and the config file in the
 * fixture's folder. A test has to call start() first, unless it wants the answer for an inactive
 * connection.
 */
#include "vez/commands/add_peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "vez/commands/settings_commands.hpp"
#include "vez/config/config_file.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"

namespace vez {
namespace {

using testing::ConfigFolderTest;
using testing::read_file;

constexpr const char* kGeneric = "An unexpected internal error occurred. Please refer to the log file for details.";
constexpr const char* kBadEndpoint = "Invalid Device Address. Format must be IP:PORT (e.g. 192.168.1.100:51820).";

class AddPeerTest : public ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    state_ = AppState::in_folder(dir_);
  }
  // Places a session in the shared state under the runtime lock; its presence there is what makes
  // the connection count as active.
  void start() {
    KeyPair own = generate_keypair();
    auto encryptor = std::make_shared<PacketEncryptor>(KeyStore(own.secret, own.public_key));
    std::lock_guard guard(state_.runtime->lock);
    state_.runtime->value.emplace(RunningSession{
        EventLoopHandle(CancellationToken(), RetainedPorts{}, RetainedDevice{}, table_, nullptr, nullptr), encryptor});
  }
  std::string error_log() const { return read_file(dir_ / "error_log"); }
  static std::string peer_key_text() { return encode_base64(generate_keypair().public_key); }

  AppState state_;
  RoutingTable table_;
};

// All three arguments are malformed, yet the answer speaks of the connection and nothing is
// logged, so the session check has to come before any parsing.
TEST_F(AddPeerTest, NoConnectionParsesNothing) {
  EXPECT_EQ(add_peer("junk", "999.0.0.1", "junk", state_), std::unexpected(std::string("Connection is not active!")));
  EXPECT_EQ(error_log(), "");
}

// Refusals in the order the checks run; none changes the table or writes a file.
TEST_F(AddPeerTest, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::string key;
    const char* vpn_ip;
    const char* endpoint;
    const char* answer;
    const char* logged;  // the error log's context, or empty
  };
  // A bad endpoint has its own answer and leaves no log entry; the other refusals share the
  // generic answer, and only the logged context tells them apart. The second case has both a bad
  // address and a bad endpoint, so its context shows which is parsed first.
  const std::vector<Case> cases{
      {"octet_above_255", peer_key_text(), "10.0.0.256", "192.0.2.1:51820", kGeneric, "add_peer (parse IP)"},
      {"bad_ip_reported_before_bad_endpoint", peer_key_text(), "x", "y", kGeneric, "add_peer (parse IP)"},
      {"endpoint_without_port", peer_key_text(), "10.0.0.2", "192.0.2.1", kBadEndpoint, ""},
      {"key_not_base64", "not base64!", "10.0.0.2", "192.0.2.1:51820", kGeneric, "add_peer (handshake)"},
      {"empty_key", "", "10.0.0.2", "192.0.2.1:51820", kGeneric, "add_peer (handshake)"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two cases expect the same context, so an entry left from one would let the next
    // pass without logging anything.
    std::filesystem::remove(dir_ / "error_log");
    EXPECT_EQ(add_peer(c.key, c.vpn_ip, c.endpoint, state_), std::unexpected(std::string(c.answer)));
    EXPECT_TRUE(table_.list_routes().empty());
    if (*c.logged == '\0') {
      EXPECT_EQ(error_log(), "");
    } else {
      EXPECT_NE(error_log().find(std::string(c.logged) + ": "), std::string::npos) << error_log();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(AddPeerTest, KeyIsCutOrPaddedTo32Bytes) {
  start();
  const KeyPair peer = generate_keypair();
  std::vector<std::uint8_t> short_key(peer.public_key.begin(), peer.public_key.begin() + 31);
  ASSERT_EQ(add_peer(encode_base64(short_key), "10.0.0.3", "192.0.2.3:3", state_),
            "Successfully connected to 10.0.0.3!");
  // The key sent decodes to 31 bytes; the route must hold those bytes followed by one zero, 32 in
  // all.
  std::vector<std::uint8_t> padded = short_key;
  padded.push_back(0);
  EXPECT_EQ(table_.list_routes().at(0).public_key, padded);
}

TEST_F(AddPeerTest, SecondAddOfAnAddressReplacesTheRouteAndTheRecordFollows) {
  // Saving the MTU first creates the config file, without which add_peer would keep the route in
  // the connection alone. The value 1200 is read again at the end to show that storing routes
  // leaves other settings as they were.
  ASSERT_TRUE(update_mtu(config_path(), 1200));  // a stored record
  start();
  ASSERT_EQ(add_peer(peer_key_text(), "10.0.0.4", "192.0.2.4:4000", state_), "Successfully connected to 10.0.0.4!");
  const std::string second_key = peer_key_text();
  ASSERT_EQ(add_peer(second_key, "10.0.0.4", "[2001:db8::1]:5000", state_), "Successfully connected to 10.0.0.4!");
  const auto routes = table_.list_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(encode_base64(routes[0].public_key), second_key);
  EXPECT_EQ(format_socket_address(*routes[0].endpoint), "[2001:db8::1]:5000");

  auto stored = load_config_file(config_path());
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->routes.size(), 1u);
  EXPECT_EQ((*stored)->routes[0].peer_id, routes[0].peer_id);
  EXPECT_EQ((*stored)->mtu, 1200);
}

// The counterpart of the test above: with no record saved beforehand, the add still succeeds but
// must not create a config file.
TEST_F(AddPeerTest, WithoutARecordTheRouteLivesOnlyInTheConnection) {
  start();
  EXPECT_EQ(add_peer(peer_key_text(), "10.0.0.5", "192.0.2.5:5", state_), "Successfully connected to 10.0.0.5!");
  EXPECT_EQ(table_.list_routes().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

}  // namespace
}  // namespace vez
