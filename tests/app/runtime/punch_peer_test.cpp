// punch_peer over the real packet encryptor, routing table and UDP transport: what one announced
// peer does to the routes, the keys and the names, and the two sealed punches it sends. A real
// socket on the test address receives the punch and opens it with the peer's own keys.
#include "vez/runtime/punch_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "punch_recorder.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/test_support/test_address.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

using punch_test::LoopbackOnlyTransport;
using punch_test::Peer;

// Feeds announced peers to punch_peer as JSON and then looks at what it may touch: the route
// table, the encryptor's key store, the name map and the recorded sends. The fixture's peer has a
// key pair of its own, so a punch counts as correctly sealed only if that peer can open it. Each
// call of punch() gets a new transport, while routes, keys, names and the receiving socket last
// for the whole test; loops over cases therefore remove what would change the next result. A
// manual clock drives the rule on when a route takes a new endpoint.
Endpoint at(const std::string& text) {
  auto endpoint = parse_socket_address(text);
  EXPECT_TRUE(endpoint) << text;
  return endpoint.value_or(Endpoint{});
}

class PunchPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, received() would hang whenever no datagram is waiting.
    receiver_.non_blocking(true);
    // The peer can open our packets only after it has agreed a key with us. The id it files us
    // under is random because no test looks it up.
    ASSERT_TRUE(peer_.encryptor->perform_handshake(PeerId::generate(), us_.public_key).has_value());
  }

  // The test address and the receiving socket's port, as the server would write it.
  std::string receiver_text() const {
    return test_support::test_address().to_string() + ":" + std::to_string(receiver_.local_endpoint().port());
  }

  // A null device_name leaves the field out; a test that wants an explicit null sets it on the
  // returned object.
  json entry(const std::string& public_endpoint, json device_name = "Peer Laptop") const {
    json e = {{"publicKey", peer_.key_text},
              {"vpnIp", "10.0.0.2"},
              {"publicEndpoint", public_endpoint},
              {"privateEndpoint", "192.168.1.20:51820"}};
    if (!device_name.is_null()) e["deviceName"] = std::move(device_name);
    return e;
  }

  // Runs punch_peer as the signaling session would, over a freshly bound transport.
  std::optional<VpnIp> punch(json peer, std::string own_public_endpoint = "198.51.100.1:51820") {
    // Dropped first, so that after a failed bind sent() gives an empty list and not the sends of
    // the call before.
    transport_.reset();
    auto result = test_support::run_coroutine([&]() -> Task<std::optional<VpnIp>> {
      auto bound = co_await UdpTransport::bind(0);
      EXPECT_TRUE(bound) << (bound ? "" : bound.error().display());
      if (!bound) co_return std::nullopt;
      transport_ = std::make_shared<LoopbackOnlyTransport>(*bound);
      auto send = std::make_shared<SendPacketUseCase>(transport_, encryptor_);
      // The own endpoint is parsed anew on each call, so a case can stand for an unknown one by
      // passing text that does not parse, such as an address without a port.
      auto punched = co_await punch_peer(read_server_peer(peer), own_key_text_, parse_socket_address(own_public_endpoint),
                                         table_, encryptor_, send, peer_names_);
      (*bound)->close();
      transport_->release();
      co_return punched;
    });
    // Two optionals are folded into one here: a run that gave no result and a peer that was
    // skipped both come back as nullopt.
    return result.value_or(std::nullopt);
  }

  // What the last punch sent.
  std::vector<LoopbackOnlyTransport::Sent> sent() const {
    return transport_ ? transport_->sent() : std::vector<LoopbackOnlyTransport::Sent>{};
  }

  // The datagram waiting at the receiving socket, if any (a completed send to loopback has
  // already been delivered).
  std::optional<Bytes> received() {
    Bytes buffer(2048);
    Endpoint from;
    boost::system::error_code ec;
    // On a non-blocking socket an empty queue is reported at once as an error, and each error is
    // read as nothing received. A successful call takes one datagram off the queue, so calling
    // again shows whether there was a second.
    const std::size_t n = receiver_.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) return std::nullopt;
    buffer.resize(n);
    return buffer;
  }

  std::map<std::string, std::string> peer_names() const { return copy_of(peer_names_); }

  // Members are initialised in the order of declaration: table_ needs clock_, own_key_text_ and
  // encryptor_ need us_, and receiver_ needs receiver_context_. Moving one above what it reads
  // would use an object that does not exist yet.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RoutingTable table_{clock_};
  KeyPair us_ = generate_keypair();
  std::string own_key_text_ = encode_base64(us_.public_key);
  std::shared_ptr<PacketEncryptor> encryptor_ = std::make_shared<PacketEncryptor>(KeyStore(us_.secret, us_.public_key));
  PeerNames peer_names_ = std::make_shared<Cell<std::map<std::string, std::string>>>();
  Peer peer_;
  asio::io_context receiver_context_;
  asio::ip::udp::socket receiver_{receiver_context_, Endpoint(test_support::test_address(), 0)};
  std::shared_ptr<LoopbackOnlyTransport> transport_;
};

TEST_F(PunchPeerTest, NewPeerIsKeyedRoutedNamedAndPunchedTwice) {
  testing::CapturedLog log;
  const Endpoint endpoint = at(receiver_text());
  EXPECT_EQ(punch(entry(receiver_text())), VpnIp::parse("10.0.0.2"));

  const auto routes = table_.list_routes();
  ASSERT_EQ(routes.size(), 1u);
  const RouteEntry& route = routes[0];
  EXPECT_EQ(route.vpn_ip, VpnIp::parse("10.0.0.2"));
  EXPECT_EQ(route.public_key, peer_.keys.public_key);
  EXPECT_EQ(route.endpoint, endpoint);
  // Being announced is not being heard: the route has no last-seen time until a datagram comes
  // from the peer.
  EXPECT_EQ(table_.get_last_seen(route.vpn_ip), std::nullopt);
  const auto stored_key = encryptor_->key_store().get_public_key(route.peer_id);
  ASSERT_TRUE(stored_key);
  EXPECT_TRUE(std::equal(stored_key->begin(), stored_key->end(), peer_.keys.public_key.begin()));

  EXPECT_EQ(peer_names(), (std::map<std::string, std::string>{{"10.0.0.2", "Peer Laptop"}}));
  // Filed as "Peer Laptop" and found as "PEER_LAPTOP": the lookup ignores case and takes an
  // underscore for the blank.
  EXPECT_EQ(table_.resolve_hostname("PEER_LAPTOP"), VpnIp::parse("10.0.0.2"));

  // First to the endpoint, then to the broadcast address on its port; each the sealed one byte.
  const auto sends = sent();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].destination, endpoint);
  EXPECT_EQ(sends[1].destination, at("255.255.255.255:" + std::to_string(endpoint.port())));
  for (const auto& s : sends) {
    // One byte of payload makes a datagram of 93, so sealing adds 92 bytes. A change in the packet
    // format shows up here.
    EXPECT_EQ(s.bytes.size(), 93u);
    // Both must open in turn, which needs two separate sealings; the same sealed bytes sent twice
    // would be refused the second time as a replay.
    EXPECT_EQ(peer_.open(s.bytes), (Bytes{0x01}));
  }
  // The one sent to the endpoint arrived (opened above: a second opening would be a replay).
  const auto arrived = received();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(*arrived, sends[0].bytes);
  // The broadcast punch is recorded but never reaches the socket, so only one datagram can be
  // waiting.
  EXPECT_EQ(received(), std::nullopt);

  std::vector<std::string> lines;
  // The text is compared only for lines of this one target, but the level is checked for every
  // captured line.
  for (const auto& line : log.lines()) {
    if (line.target == "ostrel_vpn") lines.push_back(line.message);
    EXPECT_EQ(line.level, log::Level::Info);
  }
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format("NAT keepalive/hole-punch to peer PeerId({}) at UDP {}",
                                                        route.peer_id.to_string(), receiver_text())});
}

TEST_F(PunchPeerTest, MalformedOrOwnEntriesAreSkippedWithoutATrace) {
  struct Case {
    const char* name;
    json peer;
  };
  // Starts from a valid entry and changes a single field, so that a skipped case can be put down
  // to that field alone.
  auto with = [&](const char* field, json value) {
    json e = entry(receiver_text());
    e[field] = std::move(value);
    return e;
  };
  auto without = [&](const char* field) {
    json e = entry(receiver_text());
    e.erase(field);
    return e;
  };
  const std::vector<Case> cases{
      {"own_public_key", with("publicKey", own_key_text_)},
      {"empty_public_key", with("publicKey", "")},
      {"missing_public_key", without("publicKey")},
      {"public_key_not_a_string", with("publicKey", 32)},
      {"vpn_ip_not_an_address", with("vpnIp", "10.0.0.256")},
      {"vpn_ip_with_nul_and_more", with("vpnIp", std::string("10.0.0.2\0junk", 13))},
      {"vpn_ip_missing", without("vpnIp")},
      {"public_endpoint_a_host_name", with("publicEndpoint", "peer.example:51820")},
      {"public_endpoint_with_nul_and_more", with("publicEndpoint", receiver_text() + std::string("\0x", 2))},
      {"public_endpoint_missing", without("publicEndpoint")},
      {"entry_not_an_object", json::array({peer_.key_text, "10.0.0.2", receiver_text()})},
  };
  // Nothing is cleared between cases, because each must leave nothing behind; a trace left by one
  // case would make the later ones fail as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    EXPECT_EQ(punch(c.peer), std::nullopt);
    EXPECT_TRUE(table_.list_routes().empty());
    EXPECT_TRUE(peer_names().empty());
    EXPECT_EQ(table_.resolve_hostname("peer-laptop"), std::nullopt);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.lines().empty());
  }
  // One look after the loop covers all cases, as a datagram from any of them would still be in the
  // queue.
  EXPECT_EQ(received(), std::nullopt);
}

// An empty or missing key stops the entry before anything is filed, but a key text that merely
// fails to decode gets further: by then the name is in both the map and the host name lookup,
// while the route and the punches are not reached.
TEST_F(PunchPeerTest, KeyThatIsNotBase64LeavesOnlyTheName) {
  json e = entry(receiver_text());
  e["publicKey"] = "not Base64!";
  EXPECT_EQ(punch(e), std::nullopt);
  EXPECT_EQ(peer_names(), (std::map<std::string, std::string>{{"10.0.0.2", "Peer Laptop"}}));
  EXPECT_EQ(table_.resolve_hostname("peer laptop"), VpnIp::parse("10.0.0.2"));
  EXPECT_TRUE(table_.list_routes().empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(PunchPeerTest, DeviceNamesAreFiledOnlyWhenTheyAreStrings) {
  struct Case {
    const char* name;
    json device_name;
    std::map<std::string, std::string> peer_names;
  };
  // An empty string is still a string and is filed as a name. json::value_t::null makes a field
  // that is present but holds null.
  const std::vector<Case> cases{
      {"empty_name_is_filed", "", {{"10.0.0.2", ""}}},
      {"number_is_not_a_name", 7, {}},
      {"null_is_not_a_name", json::value_t::null, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json e = entry(receiver_text());
    e["deviceName"] = c.device_name;
    // A device name that cannot be used does not stop the peer from being punched.
    EXPECT_EQ(punch(e), VpnIp::parse("10.0.0.2"));
    EXPECT_EQ(peer_names(), c.peer_names);
    // The map outlives the call: the empty name filed by the first case would otherwise still be
    // there for the next two, which expect no names.
    replace(peer_names_, std::map<std::string, std::string>{});
  }
}

// Here the text decodes without error and only the length decides: 31 bytes are not padded and 40
// are not cut to fit.
TEST_F(PunchPeerTest, OnlyADecodedKeyOfThirtyTwoBytesMakesARoute) {
  struct Case {
    const char* name;
    std::size_t length;
    bool filed;
  };
  const std::vector<Case> cases{{"forty_bytes", 40, false},
                                {"sixteen_bytes", 16, false},
                                {"thirty_one_bytes", 31, false},
                                {"thirty_two_bytes", 32, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes decoded(c.length);
    // Bytes counting up from 1 make every position distinct, so the comparison with the stored key
    // also catches a shifted or shortened one.
    for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] = static_cast<std::uint8_t>(i + 1);
    json e = entry(receiver_text());
    e["publicKey"] = encode_base64(decoded);
    table_.remove_route(*VpnIp::parse("10.0.0.2"));  // a known route on the same endpoint would keep its key
    if (!c.filed) {
      EXPECT_EQ(punch(e), std::nullopt);
      EXPECT_TRUE(table_.list_routes().empty());
      continue;
    }
    ASSERT_EQ(punch(e), VpnIp::parse("10.0.0.2"));
    const auto route = table_.list_routes();
    ASSERT_EQ(route.size(), 1u);
    EXPECT_EQ(route[0].public_key, decoded);
  }
}

TEST_F(PunchPeerTest, KnownPeerKeepsItsIdAndItsPrivateEndpointWhilePunchesGoToTheAnnouncedOne) {
  const PeerId known = PeerId::generate();
  // The same address that entry() announces as privateEndpoint. The announced public endpoint
  // differs, and the route must keep this one all the same.
  const Endpoint lan = at("192.168.1.20:51820");
  // The secret half is thrown away and peer_ has other keys, so a punch sealed for this key could
  // not be opened at the end of the test.
  const Bytes old_key = generate_keypair().public_key;
  table_.add_route(*VpnIp::parse("10.0.0.2"), known, old_key, lan);

  EXPECT_EQ(punch(entry(receiver_text())), VpnIp::parse("10.0.0.2"));

  const auto routes = table_.list_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].peer_id, known);
  EXPECT_EQ(routes[0].endpoint, lan);
  EXPECT_EQ(routes[0].public_key, old_key);  // the route keeps its key until it is replaced
  // The new key is agreed under the old id: the punch sealed with it opens at the peer.
  const auto stored_key = encryptor_->key_store().get_public_key(known);
  ASSERT_TRUE(stored_key);
  EXPECT_TRUE(std::equal(stored_key->begin(), stored_key->end(), peer_.keys.public_key.begin()));
  const auto sends = sent();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].destination, at(receiver_text()));
  const auto arrived = received();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(peer_.open(*arrived), (Bytes{0x01}));
}

TEST_F(PunchPeerTest, AnotherPortReplacesTheEndpointOnlyTwentySecondsAfterTheLastDatagram) {
  const PeerId known = PeerId::generate();
  const VpnIp ip = *VpnIp::parse("10.0.0.2");
  const Endpoint heard_at = at("203.0.113.7:40000");
  table_.add_route(ip, known, peer_.keys.public_key, heard_at);
  table_.update_endpoint(known, heard_at);  // a datagram came from there just now

  const auto announce = [&] { return punch(entry("203.0.113.7:40001")); };
  clock_->advance(5s);
  EXPECT_EQ(announce(), ip);
  EXPECT_EQ(table_.get_endpoint(ip), heard_at);
  // The punch already goes to the new port although the route still holds the old one.
  EXPECT_EQ(sent().at(0).destination, at("203.0.113.7:40001"));

  // 5 s and 14.999 s make 19.999 s since the datagram, one millisecond too early. The announcement
  // at 5 s did not start the count again.
  clock_->advance(14999ms);
  EXPECT_EQ(announce(), ip);
  EXPECT_EQ(table_.get_endpoint(ip), heard_at);

  // Exactly 20 s now, and the limit itself already allows the replacement.
  clock_->advance(1ms);
  EXPECT_EQ(announce(), ip);
  EXPECT_EQ(table_.get_endpoint(ip), at("203.0.113.7:40001"));
  EXPECT_EQ(table_.get_peer_id(ip), known);
  EXPECT_EQ(table_.get_last_seen(ip), std::nullopt);  // the route was replaced whole
}

TEST_F(PunchPeerTest, PeerBehindTheSameAddressIsReachedAtItsPrivateEndpoint) {
  struct Case {
    const char* name;
    std::string own_public_endpoint;
    std::string private_endpoint;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"same_public_address", "203.0.113.7:1", receiver_text(), receiver_text()},
      {"unspecified_private_endpoint", "203.0.113.7:1", "0.0.0.0:51820", "203.0.113.7:40000"},
      {"own_endpoint_unknown", "", receiver_text(), "203.0.113.7:40000"},
      {"own_endpoint_unparsable", "203.0.113.7", receiver_text(), "203.0.113.7:40000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json e = entry("203.0.113.7:40000");
    e["privateEndpoint"] = c.private_endpoint;
    // A route left from the case before would count as known and could keep its old endpoint,
    // hiding the choice made in this case.
    table_.remove_route(*VpnIp::parse("10.0.0.2"));
    EXPECT_EQ(punch(e, c.own_public_endpoint), VpnIp::parse("10.0.0.2"));
    EXPECT_EQ(table_.get_endpoint(*VpnIp::parse("10.0.0.2")), at(c.expected));
    const auto sends = sent();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].destination, at(c.expected));
    // The broadcast takes its port from the endpoint that was chosen, not from the announced
    // public one.
    EXPECT_EQ(sends[1].destination, at("255.255.255.255:" + std::to_string(at(c.expected).port())));
  }
  // This datagram has been waiting since the first case, the only one that sends to the receiving
  // socket; the later destinations are not loopback and were only recorded.
  const auto arrived = received();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(peer_.open(*arrived), (Bytes{0x01}));
}

}  // namespace
}  // namespace vez
