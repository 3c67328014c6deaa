// A join answer applied to the session being built: own host name, tokens, the server's relay and
// the peers (own entry, short and long keys, the LAN rule, elements that fail a test).
#include "vez/runtime/join_exchange.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

using test_support::run_coroutine;

// Feeds hand-written JSON join answers through read_join_response and apply_join_response, then
// reads the outcome back from the routing table, the key store and the session's cells. The
// fixture owns that state and exchange() hands it to the code under test, so what apply() changes
// is visible to the test body. State carries over between apply() calls within one test, and
// several tests rely on this to show that a later answer leaves an earlier value alone. GoogleTest
// builds a new fixture for each test, so nothing carries over between tests.
Endpoint endpoint(const char* text) { return *parse_socket_address(text); }

std::string base64_of(std::span<const std::uint8_t> bytes) { return encode_base64(bytes); }

class JoinAnswerTest : public testing::ConfigFolderTest {
 protected:
  // The order matters: dir_ belongs to the base fixture, whose SetUp runs first, and the key pair
  // must exist before the key store is built from it.
  void SetUp() override {
    ConfigFolderTest::SetUp();
    state_ = AppState::in_folder(dir_);
    own_ = generate_keypair();
    encryptor_ = std::make_shared<PacketEncryptor>(KeyStore(own_.secret, own_.public_key));
  }

  JoinExchange exchange(Endpoint own_public = endpoint("203.0.113.7:40000"),
                        std::optional<std::string> relay_setting = std::string("none")) const {
    // The public key sent is the one the encryptor's key store holds, so an entry carrying it is
    // this device's own. "my-laptop" is the name used when an answer gives no usable device name.
    return JoinExchange{
        .url = "http://127.0.0.2:1/networks/join",
        .request = JoinRequest{.device_name = "my-laptop", .network_name = "office", .password_hash = "pw",
                               .private_endpoint = "192.168.1.20:51820",
                               .public_endpoint = format_socket_address(own_public),
                               .public_key = base64_of(own_.public_key)},
        .own_public_endpoint = own_public,
        .relay_setting = std::move(relay_setting),
        .routing_table = table_,
        .packet_encryptor = encryptor_,
        .state = state_,
        .http = {},
    };
  }

  // An answer without "vpnIp" falls back to 10.77.0.1. The ASSERT macros here return from this
  // helper alone, so after a failure the calling test still runs on.
  void apply(const JoinExchange& with, const nlohmann::json& answer) {
    const JoinResponse response = read_join_response(answer);
    const auto own_ip = VpnIp::parse(answer.value("vpnIp", "10.77.0.1"));
    ASSERT_TRUE(own_ip);
    // The lambda captures by reference, so the coroutine has to finish before this statement ends.
    ASSERT_TRUE(run_coroutine([&]() -> Task<void> { co_await apply_join_response(with, response, *own_ip); }));
  }

  // Gives the first match, so a second route with the same address would not show here; tests that
  // care also check the size of list_routes().
  std::optional<RouteEntry> route_of(const char* vpn_ip) const {
    for (auto& route : table_.list_routes()) {
      if (route.vpn_ip == *VpnIp::parse(vpn_ip)) return route;
    }
    return std::nullopt;
  }

  AppState state_;
  KeyPair own_;
  RoutingTable table_;
  std::shared_ptr<PacketEncryptor> encryptor_;
};

TEST_F(JoinAnswerTest, EachPeerIsRoutedAtTheEndpointOfTheLanRuleWithAKeyOf32Bytes) {
  const KeyPair peer = generate_keypair();
  const std::string key = base64_of(peer.public_key);
  struct Case {
    const char* name;
    nlohmann::json element;
    std::optional<const char*> endpoint;  // none: no route
  };
  const std::vector<Case> cases{
      {"other_public_address_uses_public_endpoint",
       {{"publicKey", key}, {"vpnIp", "10.77.0.2"}, {"publicEndpoint", "198.51.100.4:5000"},
        {"privateEndpoint", "192.168.7.2:51820"}},
       "198.51.100.4:5000"},
      {"same_public_address_uses_private_endpoint_whatever_the_ports",
       {{"publicKey", key}, {"vpnIp", "10.77.0.3"}, {"publicEndpoint", "203.0.113.7:41000"},
        {"privateEndpoint", "192.168.1.30:51821"}},
       "192.168.1.30:51821"},
      {"same_public_address_unspecified_private_uses_public",
       {{"publicKey", key}, {"vpnIp", "10.77.0.4"}, {"publicEndpoint", "203.0.113.7:41001"},
        {"privateEndpoint", "0.0.0.0:51820"}},
       "203.0.113.7:41001"},
      {"same_public_address_private_not_a_string_uses_public",
       {{"publicKey", key}, {"vpnIp", "10.77.0.5"}, {"publicEndpoint", "203.0.113.7:41002"},
        {"privateEndpoint", 51820}},
       "203.0.113.7:41002"},
      {"same_public_address_private_unparsable_uses_public",
       {{"publicKey", key}, {"vpnIp", "10.77.0.6"}, {"publicEndpoint", "203.0.113.7:41003"},
        {"privateEndpoint", "192.168.1.30"}},
       "203.0.113.7:41003"},
      {"ipv6_public_endpoint_is_never_the_same_address",
       {{"publicKey", key}, {"vpnIp", "10.77.0.7"}, {"publicEndpoint", "[2001:db8::1]:5000"},
        {"privateEndpoint", "192.168.1.31:51820"}},
       "[2001:db8::1]:5000"},
      {"vpn_ip_with_octet_above_255_is_skipped",
       {{"publicKey", key}, {"vpnIp", "10.77.0.256"}, {"publicEndpoint", "198.51.100.4:5000"}}, std::nullopt},
      {"public_endpoint_without_port_is_skipped",
       {{"publicKey", key}, {"vpnIp", "10.77.0.8"}, {"publicEndpoint", "198.51.100.4"}}, std::nullopt},
      {"public_endpoint_with_trailing_text_is_skipped",
       {{"publicKey", key}, {"vpnIp", "10.77.0.9"}, {"publicEndpoint", "198.51.100.4:5000 x"}}, std::nullopt},
      {"vpn_ip_with_nul_and_more_text_is_skipped",
       {{"publicKey", key}, {"vpnIp", std::string("10.77.0.13\0.1", 14)}, {"publicEndpoint", "198.51.100.4:5000"}},
       std::nullopt},
      {"public_endpoint_with_nul_and_more_text_is_skipped",
       {{"publicKey", key}, {"vpnIp", "10.77.0.14"}, {"publicEndpoint", std::string("198.51.100.4\0x:5000", 20)}},
       std::nullopt},
      {"missing_public_endpoint_is_skipped", {{"publicKey", key}, {"vpnIp", "10.77.0.10"}}, std::nullopt},
      {"key_not_a_string_is_skipped",
       {{"publicKey", 7}, {"vpnIp", "10.77.0.11"}, {"publicEndpoint", "198.51.100.4:5000"}}, std::nullopt},
      {"key_not_base64_is_skipped",
       {{"publicKey", "not base64!"}, {"vpnIp", "10.77.0.12"}, {"publicEndpoint", "198.51.100.4:5000"}},
       std::nullopt},
  };
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& c : cases) peers.push_back(c.element);
  apply(exchange(), {{"vpnIp", "10.77.0.1"}, {"peers", peers}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto route = route_of(c.element["vpnIp"].get<std::string>().c_str());
    if (!c.endpoint) {
      EXPECT_FALSE(route);
      continue;
    }
    ASSERT_TRUE(route);
    EXPECT_EQ(route->endpoint, endpoint(*c.endpoint));
    EXPECT_EQ(route->public_key, peer.public_key);
    // The key was agreed under the route's id.
    EXPECT_TRUE(encryptor_->key_store().get_shared_key(route->peer_id));
  }
  // Nothing else was routed (a skipped element's address could read as another one).
  auto routes = table_.list_routes();
  // The expected count comes from the table: the six rows that name an endpoint.
  EXPECT_EQ(routes.size(),
            static_cast<std::size_t>(std::ranges::count_if(cases, [](const Case& c) { return c.endpoint.has_value(); })));
  // Each peer got an id of its own.
  std::vector<PeerId> ids;
  for (const auto& r : routes) ids.push_back(r.peer_id);
  // Sorting puts equal ids side by side, which adjacent_find needs to detect a duplicate.
  std::ranges::sort(ids);
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
}

// Both bad keys are valid Base64, so their length is what rejects them: 16 bytes and 32 + 8 = 40.
// The long one begins with a real key, so cutting it to 32 bytes would wrongly give a route. The
// good entry comes last to show that the list is read to its end.
TEST_F(JoinAnswerTest, KeysThatAreNotThirtyTwoBytesMakeNoRouteAndSpoilNothingElse) {
  const KeyPair peer = generate_keypair();
  const KeyPair other = generate_keypair();
  std::vector<std::uint8_t> short_key(peer.public_key.begin(), peer.public_key.begin() + 16);
  std::vector<std::uint8_t> long_key = peer.public_key;
  long_key.insert(long_key.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  apply(exchange(), {{"vpnIp", "10.77.0.1"},
                     {"peers",
                      {{{"publicKey", base64_of(short_key)}, {"vpnIp", "10.77.0.2"}, {"publicEndpoint", "198.51.100.4:1"}},
                       {{"publicKey", base64_of(long_key)}, {"vpnIp", "10.77.0.3"}, {"publicEndpoint", "198.51.100.5:1"}},
                       {{"publicKey", base64_of(other.public_key)}, {"vpnIp", "10.77.0.4"},
                        {"publicEndpoint", "198.51.100.6:1"}}}}});

  EXPECT_FALSE(route_of("10.77.0.2"));
  EXPECT_FALSE(route_of("10.77.0.3"));
  ASSERT_TRUE(route_of("10.77.0.4"));
  EXPECT_EQ(route_of("10.77.0.4")->public_key, other.public_key);
}

TEST_F(JoinAnswerTest, OwnEntryGetsItsNameButNoRoute) {
  apply(exchange(), {{"vpnIp", "10.77.0.1"},
                     {"peers",
                      {{{"publicKey", base64_of(own_.public_key)}, {"vpnIp", "10.77.0.1"},
                        {"publicEndpoint", "203.0.113.7:40000"}, {"deviceName", "This PC"}}}}});
  EXPECT_TRUE(table_.list_routes().empty());
  // peer_names keeps the device name as sent, while the host name is looked up in lower case with
  // a hyphen for the space: "This PC" becomes "this-pc".
  EXPECT_EQ(copy_of(state_.peer_names).at("10.77.0.1"), "This PC");
  EXPECT_EQ(table_.resolve_hostname("this-pc"), VpnIp::parse("10.77.0.1"));
}

TEST_F(JoinAnswerTest, NamesAreRecordedBeforeLaterTestsAndTheFirstOfTwoEntriesWins) {
  const KeyPair first = generate_keypair();
  const KeyPair second = generate_keypair();
  apply(exchange(),
        {{"vpnIp", "10.77.0.1"},
         {"peers",
          {// A bad key skips the route, not the name.
           {{"publicKey", "%%%"}, {"vpnIp", "10.77.0.9"}, {"publicEndpoint", "198.51.100.9:1"}, {"deviceName", "printer"}},
           // A VPN address that does not parse is still the key of peer_names, but registers no host name.
           {{"publicKey", "%%%"}, {"vpnIp", "not an address"}, {"publicEndpoint", "198.51.100.9:1"}, {"deviceName", "odd"}},
           {{"publicKey", base64_of(first.public_key)}, {"vpnIp", "10.77.0.2"}, {"publicEndpoint", "198.51.100.2:1"},
            {"deviceName", "old-name"}},
           {{"publicKey", base64_of(second.public_key)}, {"vpnIp", "10.77.0.2"}, {"publicEndpoint", "198.51.100.3:2"},
            {"deviceName", "new-name"}}}}});
  const auto names = copy_of(state_.peer_names);
  EXPECT_EQ(names.at("10.77.0.9"), "printer");
  EXPECT_EQ(names.at("not an address"), "odd");
  EXPECT_EQ(names.at("10.77.0.2"), "old-name");
  EXPECT_EQ(table_.resolve_hostname("printer"), VpnIp::parse("10.77.0.9"));
  EXPECT_FALSE(table_.resolve_hostname("odd"));
  EXPECT_FALSE(route_of("10.77.0.9"));
  ASSERT_TRUE(route_of("10.77.0.2"));
  EXPECT_EQ(route_of("10.77.0.2")->endpoint, endpoint("198.51.100.2:1"));
  EXPECT_EQ(route_of("10.77.0.2")->public_key, first.public_key);
  EXPECT_EQ(table_.list_routes().size(), 1u);
}

TEST_F(JoinAnswerTest, OwnHostNameIsTheAnswersDeviceNameElseTheNameSent) {
  apply(exchange(), {{"vpnIp", "10.77.0.1"}, {"deviceName", "Server Given"}});
  EXPECT_EQ(table_.resolve_hostname("server-given"), VpnIp::parse("10.77.0.1"));
  EXPECT_FALSE(table_.resolve_hostname("my-laptop"));

  apply(exchange(), {{"vpnIp", "10.77.0.5"}, {"deviceName", 12}});
  EXPECT_EQ(table_.resolve_hostname("my-laptop"), VpnIp::parse("10.77.0.5"));
}

TEST_F(JoinAnswerTest, TokensReplaceTheCellsOnlyWhenTheyAreStrings) {
  // Known values are put in first, so a token that was kept can be told from one that was cleared.
  replace(state_.access_token, std::string("earlier-access"));
  replace(state_.refresh_token, std::string("earlier-refresh"));
  apply(exchange(), {{"vpnIp", "10.77.0.1"}, {"refreshToken", "new-refresh"}, {"accessToken", nullptr}});
  EXPECT_EQ(copy_of(state_.access_token), "earlier-access");
  EXPECT_EQ(copy_of(state_.refresh_token), "new-refresh");

  // This answer has no refresh token at all, which keeps the stored one just as the null access
  // token did above.
  apply(exchange(), {{"vpnIp", "10.77.0.1"}, {"accessToken", "new-access"}});
  EXPECT_EQ(copy_of(state_.access_token), "new-access");
  EXPECT_EQ(copy_of(state_.refresh_token), "new-refresh");
}

TEST_F(JoinAnswerTest, TheServersRelayIsTakenOnlyWithoutARelaySetting) {
  const nlohmann::json answer{{"vpnIp", "10.77.0.1"}, {"udpRelayEndpoint", "127.0.0.2:51821"}};
  table_.set_relay_endpoint(endpoint("127.0.0.3:9000"));
  for (const char* setting : {"127.0.0.4:9000", "none", "", "disabled"}) {
    SCOPED_TRACE(setting);
    apply(exchange(endpoint("203.0.113.7:40000"), std::string(setting)), answer);
    EXPECT_EQ(table_.get_relay_endpoint(), endpoint("127.0.0.3:9000"));
  }
  // An offered relay that does not resolve changes nothing either.
  apply(exchange(endpoint("203.0.113.7:40000"), std::nullopt),
        {{"vpnIp", "10.77.0.1"}, {"udpRelayEndpoint", "127.0.0.2"}});
  EXPECT_EQ(table_.get_relay_endpoint(), endpoint("127.0.0.3:9000"));

  // The same answer that was ignored in the loop is now taken, so it was the setting that held it
  // back. This step comes last because it replaces the relay the earlier checks compare with.
  apply(exchange(endpoint("203.0.113.7:40000"), std::nullopt), answer);
  EXPECT_EQ(table_.get_relay_endpoint(), endpoint("127.0.0.2:51821"));
}

}  // namespace
}  // namespace vez
