// The heartbeat byte for byte, and the reading of the server's events: every type, the peer
// object under "peer" or at the top level, and every message that is no event.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "vez/signaling/heartbeat_message.hpp"
#include "vez/signaling/server_event.hpp"

namespace vez {
namespace {

// Whole strings are compared, so member order and the absence of blanks are part of what is
// checked, not just the values.
TEST(HeartbeatMessageText, ThreeStringMembersSortedWithoutBlanks) {
  EXPECT_EQ(heartbeat_message_text({.private_endpoint = "192.168.1.20:51820", .public_endpoint = "203.0.113.7:40000"}),
            R"({"privateEndpoint":"192.168.1.20:51820","publicEndpoint":"203.0.113.7:40000","type":"heartbeat"})");
  // An IPv6 endpoint goes out with its brackets and port as given, and an empty endpoint keeps its
  // member with "" instead of dropping out of the message.
  EXPECT_EQ(heartbeat_message_text({.private_endpoint = "[2001:db8::1]:51820", .public_endpoint = ""}),
            R"({"privateEndpoint":"[2001:db8::1]:51820","publicEndpoint":"","type":"heartbeat"})");
}

// The name becomes the last part of the gtest test name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct NoEventCase {
  const char* name;
  std::string_view text;
};

// Rows go from text that is not one whole JSON value, through a missing, non-string or unknown
// type, to a peers_sync whose list is unusable. Types are matched exactly: neither letter case nor
// a trailing blank is forgiven. The last row shows that peers_sync wants its array at the top
// level, although other events may carry their data under "peer".
constexpr std::array kNoEvent{
    NoEventCase{"NotJson", "peer_left"},
    NoEventCase{"JsonWithTrailingText", R"({"type":"connected"} x)"},
    NoEventCase{"ByteOrderMark", "\xEF\xBB\xBF{\"type\":\"connected\"}"},
    NoEventCase{"NoType", R"({"peer":{"vpnIp":"10.77.0.3"}})"},
    NoEventCase{"TypeIsNumber", R"({"type":7})"},
    NoEventCase{"TypeIsNull", R"({"type":null})"},
    NoEventCase{"WholeMessageIsArray", R"([{"type":"blocked"}])"},
    NoEventCase{"WholeMessageIsString", R"("blocked")"},
    NoEventCase{"UnknownType", R"({"type":"peer_moved"})"},
    NoEventCase{"TypeInOtherLetterCase", R"({"type":"Blocked"})"},
    NoEventCase{"TypeWithBlank", R"({"type":"blocked "})"},
    NoEventCase{"PeersSyncWithoutPeers", R"({"type":"peers_sync"})"},
    NoEventCase{"PeersSyncPeersNotArray", R"({"type":"peers_sync","peers":{"0":{}}})"},
    NoEventCase{"PeersSyncPeersOnlyUnderPeer", R"({"type":"peers_sync","peer":{"peers":[]}})"},
};

class NoServerEvent : public ::testing::TestWithParam<NoEventCase> {};

// No event is an empty result, not an exception: one thrown from the parser would fail the test.
TEST_P(NoServerEvent, IsIgnored) { EXPECT_FALSE(parse_server_event(GetParam().text)); }

INSTANTIATE_TEST_SUITE_P(Messages, NoServerEvent, ::testing::ValuesIn(kNoEvent),
                         [](const auto& info) { return std::string(info.param.name); });

// Events carry the peer objects and lists along, copied; nesting far beyond what they hold is no
// event, and is not walked at all.
TEST(NoServerEvent, NestedFarTooDeepIsIgnored) {
  // The brackets balance, 100000 opened and 100000 closed, so each message below is well-formed
  // JSON and is refused for its depth, not its syntax. In the blocked message the deep value sits
  // in "x", beside a valid reason, and still the whole message counts as no event.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {R"({"type":"peer_joined","peer":{"vpnIp":"10.77.0.3","x":)" + deep + "}}",
                                  R"({"type":"peers_sync","peers":)" + deep + "}",
                                  R"({"type":"blocked","message":"m","x":)" + deep + "}"}) {
    // The trace takes only the first 40 characters, enough to tell the three messages apart
    // without printing 200000 brackets.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(parse_server_event(text));
  }
}

// Parses the text and returns a copy of the event as a T, recording a failure when there is no
// event or it is of another kind. It then returns a default T, so the caller's checks go on with
// empty members; T must therefore be default-constructible. gtest's ASSERT macros cannot serve
// here, because they return without a value.
template <typename T>
T event_of(std::string_view text) {
  const auto event = parse_server_event(text);
  EXPECT_TRUE(event) << text;
  // EXPECT_TRUE does not stop the function, so this return keeps the empty result from being
  // dereferenced below.
  if (!event) return T{};
  const T* value = std::get_if<T>(&*event);
  EXPECT_NE(value, nullptr) << text;
  return value ? *value : T{};
}

// An empty message is still text and is kept as the reason. Only a missing member or one that is
// not a string, such as 42, gives the default sentence.
TEST(ServerEventBlocked, ReasonIsTheMessageElseTheDefault) {
  EXPECT_EQ(event_of<DeviceBlocked>(R"({"type":"blocked","message":"Bye"})").reason, "Bye");
  EXPECT_EQ(event_of<DeviceBlocked>(R"({"type":"blocked","message":""})").reason, "");
  EXPECT_EQ(event_of<DeviceBlocked>(R"({"type":"blocked"})").reason,
            "This device has been blocked from the network by the administrator.");
  EXPECT_EQ(event_of<DeviceBlocked>(R"({"type":"blocked","message":42})").reason,
            "This device has been blocked from the network by the administrator.");
}

// The expected address and key. With both empty the message is still a PeerLeft event, but one
// that names no peer, which differs from a message that is no event.
struct PeerLeftCase {
  const char* name;
  std::string_view text;
  std::optional<std::string_view> vpn_ip;
  std::optional<std::string_view> public_key;
};

// The rows fix the order of the choices. A "peer" member that is present, even as {} or null, is
// the only place looked at. There, a non-empty string in "vpnIp" decides alone: "10.77.0" is no
// valid address, yet the key "AAAA" is not used in its stead. Only an empty or non-string address
// lets the key count.
const std::array kPeerLeft{
    PeerLeftCase{"AddressUnderPeer", R"({"type":"peer_left","peer":{"vpnIp":"10.77.0.3"}})", "10.77.0.3", {}},
    PeerLeftCase{"AddressAtTopLevel", R"({"type":"peer_left","vpnIp":"10.77.0.3"})", "10.77.0.3", {}},
    PeerLeftCase{"AddressWinsOverKey", R"({"type":"peer_left","vpnIp":"10.77.0.3","publicKey":"AAAA"})",
                 "10.77.0.3", {}},
    PeerLeftCase{"EmptyAddressFallsBackToKey", R"({"type":"peer_left","vpnIp":"","publicKey":"AAAA"})", {}, "AAAA"},
    PeerLeftCase{"AddressNotTextFallsBackToKey", R"({"type":"peer_left","vpnIp":3,"publicKey":"AAAA"})", {}, "AAAA"},
    PeerLeftCase{"BadAddressRemovesNothing", R"({"type":"peer_left","vpnIp":"10.77.0","publicKey":"AAAA"})", {}, {}},
    PeerLeftCase{"TopLevelIgnoredWhenPeerPresent", R"({"type":"peer_left","peer":{},"vpnIp":"10.77.0.3"})", {}, {}},
    PeerLeftCase{"PeerNullHasNoMembers", R"({"type":"peer_left","peer":null,"vpnIp":"10.77.0.3"})", {}, {}},
    PeerLeftCase{"KeyNotText", R"({"type":"peer_left","publicKey":["AAAA"]})", {}, {}},
};

class ServerEventPeerLeft : public ::testing::TestWithParam<PeerLeftCase> {};

// The has_value checks are ASSERTs because the lines after them dereference the optionals. The
// address is held parsed, so it is turned back into text for the comparison.
TEST_P(ServerEventPeerLeft, ReadsAddressOrKey) {
  const PeerLeftCase& c = GetParam();
  const PeerLeft left = event_of<PeerLeft>(c.text);
  ASSERT_EQ(left.vpn_ip.has_value(), c.vpn_ip.has_value());
  if (c.vpn_ip) EXPECT_EQ(left.vpn_ip->to_string(), *c.vpn_ip);
  ASSERT_EQ(left.public_key.has_value(), c.public_key.has_value());
  if (c.public_key) EXPECT_EQ(*left.public_key, *c.public_key);
}

INSTANTIATE_TEST_SUITE_P(Messages, ServerEventPeerLeft, ::testing::ValuesIn(kPeerLeft),
                         [](const auto& info) { return std::string(info.param.name); });

// The event keeps its type, which tells peer_joined from peer_updated, and repeats the peer's name
// as plain text. With an object under "peer" the outer name is ignored: "inner" wins over "outer".
TEST(ServerEventPeerAnnounced, ReadsThePeerObjectUnderPeerElseTheMessage) {
  const auto nested = event_of<PeerAnnounced>(
      R"({"type":"peer_joined","deviceName":"outer","peer":{"deviceName":"inner","vpnIp":"10.77.0.4"}})");
  EXPECT_EQ(nested.type, "peer_joined");
  EXPECT_EQ(nested.device_name, "inner");
  EXPECT_EQ(nested.peer.device_name, "inner");
  EXPECT_EQ(nested.peer.vpn_ip, "10.77.0.4");
  EXPECT_FALSE(nested.peer.public_key || nested.peer.public_endpoint || nested.peer.private_endpoint);

  const auto flat = event_of<PeerAnnounced>(R"({"type":"peer_updated","deviceName":"desk","vpnIp":"10.77.0.5"})");
  EXPECT_EQ(flat.type, "peer_updated");
  EXPECT_EQ(flat.device_name, "desk");
  EXPECT_EQ(flat.peer.vpn_ip, "10.77.0.5");

  // A "peer" that is not an object does not void the event: the peer comes out with no members,
  // and the missing name reads as "".
  const auto unnamed = event_of<PeerAnnounced>(R"({"type":"peer_joined","peer":"not an object"})");
  EXPECT_EQ(unnamed.device_name, "");
  EXPECT_FALSE(unnamed.peer.public_key || unnamed.peer.vpn_ip || unnamed.peer.public_endpoint ||
               unnamed.peer.private_endpoint || unnamed.peer.device_name);
}

// An element that is not an object, here the 7, stays in the list as a peer without members, so
// the size and the positions match the array that was sent.
TEST(ServerEventPeersSync, KeepsTheArrayAsSent) {
  EXPECT_TRUE(event_of<PeersSync>(R"({"type":"peers_sync","peers":[]})").peers.empty());
  const auto two = event_of<PeersSync>(R"({"type":"peers_sync","peers":[{"vpnIp":"10.77.0.2"},7]})");
  ASSERT_EQ(two.peers.size(), 2u);
  EXPECT_EQ(two.peers[0].vpn_ip, "10.77.0.2");
  EXPECT_FALSE(two.peers[1].vpn_ip || two.peers[1].device_name);
}

// The text is the message itself, not JSON written anew: the leading blank, the blanks around the
// colon and the final newline all survive.
TEST(ServerEventAcknowledgement, KeepsTheRawText) {
  EXPECT_EQ(event_of<Acknowledgement>(R"({"type":"connected"})").text, R"({"type":"connected"})");
  EXPECT_EQ(event_of<Acknowledgement>(" {\"type\" : \"heartbeat_ack\"}\n").text, " {\"type\" : \"heartbeat_ack\"}\n");
}

}  // namespace
}  // namespace vez
