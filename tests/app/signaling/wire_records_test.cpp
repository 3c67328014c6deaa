// The request bodies byte for byte, and the reading of join answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "vez/signaling/disconnect_request.hpp"
#include "vez/signaling/join_request.hpp"
#include "vez/signaling/join_response.hpp"
#include "vez/signaling/server_json.hpp"
#include "vez/signaling/sync_request.hpp"

namespace vez {
namespace {

TEST(JoinRequestBody, SixStringMembersSortedByKeyWithThePasswordUnchanged) {
  const JoinRequest request{
      .device_name = "Büro-PC",
      .network_name = "team \"blue\"",
      .password_hash = "p@ss word\\\n",
      .private_endpoint = "192.168.1.20:51820",
      .public_endpoint = "203.0.113.7:40000",
      .public_key = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=",
  };
  EXPECT_EQ(join_request_body(request),
            "{\"deviceName\":\"Büro-PC\",\"networkName\":\"team \\\"blue\\\"\",\"passwordHash\":\"p@ss word\\\\\\n\","
            "\"privateEndpoint\":\"192.168.1.20:51820\",\"publicEndpoint\":\"203.0.113.7:40000\","
            "\"publicKey\":\"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=\"}");
}

// Every request body goes out, with U+FFFD in place of bytes that are not UTF-8, rather than
// failing (the sync and refresh bodies used to throw from the JSON writer).
TEST(RequestBodies, TextThatIsNotUtf8GoesOutReplacedInsteadOfFailing) {
  // The member is the piece of JSON that the body must contain. The byte FF can occur nowhere in
  // UTF-8, so "pc" followed by it must come out as "pc" followed by EF BF BD, the three bytes of
  // U+FFFD.
  struct Case {
    const char* name;
    std::string body;
    const char* member;
  };
  // The bad byte sits in a different field from body to body, so that names, passwords and tokens
  // are all covered. The bodies are built while the table is filled: a writer that throws fails
  // the test before the loop starts.
  const std::array<Case, 4> cases{{
      {"join", join_request_body({.device_name = "pc\xFF", .network_name = "n", .password_hash = "p",
                                  .private_endpoint = "", .public_endpoint = "", .public_key = ""}),
       "\"deviceName\":\"pc\xEF\xBF\xBD\""},
      {"disconnect", disconnect_request_body({.network_name = "n", .password_hash = "pc\xFF", .public_key = ""}),
       "\"passwordHash\":\"pc\xEF\xBF\xBD\""},
      {"sync", sync_request_body({.access_token = "t", .device_name = "pc\xFF", .private_endpoint = "",
                                  .public_endpoint = "Unknown", .public_key = ""}),
       "\"deviceName\":\"pc\xEF\xBF\xBD\""},
      {"refresh", refresh_token_request_body({.public_key = "", .refresh_token = "pc\xFF"}),
       "\"refreshToken\":\"pc\xEF\xBF\xBD\""},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.body.find(c.member), std::string::npos) << c.body;
    // The search alone would pass on a damaged body. The JSON reader also refuses text that is not
    // UTF-8, so this shows that no raw FF is left.
    EXPECT_TRUE(nlohmann::json::accept(c.body)) << c.body;
  }
}

TEST(DisconnectRequestBody, ThreeMembersInKeyOrder) {
  const DisconnectRequest request{.network_name = "office", .password_hash = "secret", .public_key = "AAAA"};
  EXPECT_EQ(disconnect_request_body(request),
            "{\"networkName\":\"office\",\"passwordHash\":\"secret\",\"publicKey\":\"AAAA\"}");
}

// A wrong type neither throws nor spoils the reading of the other members; the result looks the
// same as if the member were missing. An object in place of the "peers" array gives no list at
// all, not an empty one.
TEST(ReadJoinResponse, MembersOfAnotherTypeCountAsAbsent) {
  const auto answer = nlohmann::json::parse(R"({
    "vpnIp": 10, "deviceName": null, "accessToken": ["a"], "refreshToken": {"t": 1},
    "udpRelayEndpoint": false, "peers": {"0": {}}, "extra": "ignored"})");
  const JoinResponse response = read_join_response(answer);
  EXPECT_FALSE(response.vpn_ip);
  EXPECT_FALSE(response.device_name);
  EXPECT_FALSE(response.access_token);
  EXPECT_FALSE(response.refresh_token);
  EXPECT_FALSE(response.udp_relay_endpoint);
  EXPECT_FALSE(response.peers);
}

// The list keeps one entry for each element. The string in the middle becomes a peer without
// members, so the third element stays at index 2, and its numeric key is dropped while its address
// is kept.
TEST(ReadJoinResponse, EveryMemberAndEveryPeerElementInOrder) {
  const auto answer = nlohmann::json::parse(R"({
    "vpnIp": "10.77.0.2", "deviceName": "laptop", "accessToken": "acc", "refreshToken": "ref",
    "udpRelayEndpoint": "relay.example:51821",
    "peers": [
      {"publicKey": "k1", "vpnIp": "10.77.0.3", "publicEndpoint": "203.0.113.9:4000",
       "privateEndpoint": "192.168.0.9:51820", "deviceName": "desk"},
      "not an object",
      {"publicKey": 5, "vpnIp": "10.77.0.4"}
    ]})");
  const JoinResponse response = read_join_response(answer);
  EXPECT_EQ(response.vpn_ip, "10.77.0.2");
  EXPECT_EQ(response.device_name, "laptop");
  EXPECT_EQ(response.access_token, "acc");
  EXPECT_EQ(response.refresh_token, "ref");
  EXPECT_EQ(response.udp_relay_endpoint, "relay.example:51821");
  // These two must stop the test on failure, since the lines below index into the list.
  ASSERT_TRUE(response.peers);
  ASSERT_EQ(response.peers->size(), 3u);
  const ServerPeer& first = (*response.peers)[0];
  EXPECT_EQ(first.public_key, "k1");
  EXPECT_EQ(first.vpn_ip, "10.77.0.3");
  EXPECT_EQ(first.public_endpoint, "203.0.113.9:4000");
  EXPECT_EQ(first.private_endpoint, "192.168.0.9:51820");
  EXPECT_EQ(first.device_name, "desk");
  const ServerPeer& second = (*response.peers)[1];
  EXPECT_FALSE(second.public_key || second.vpn_ip || second.public_endpoint || second.private_endpoint ||
               second.device_name);
  const ServerPeer& third = (*response.peers)[2];
  EXPECT_FALSE(third.public_key);
  EXPECT_EQ(third.vpn_ip, "10.77.0.4");
}

// The array contains the text "vpnIp", but as an element and not as a key, so nothing may be read
// from it.
TEST(ReadJoinResponse, AValueThatIsNotAnObjectHasNoMembers) {
  const JoinResponse response = read_join_response(nlohmann::json::array({"vpnIp", "10.0.0.1"}));
  EXPECT_FALSE(response.vpn_ip);
  EXPECT_FALSE(response.peers);
}

// Blanks around the value are accepted. Refused are a byte order mark before a valid object, a
// second value after the first, an empty body and a literal cut short. The error must hold some
// text, but its wording is left open.
TEST(ParseServerJson, ByteOrderMarkAndTrailingTextAreRefusedWithAMessage) {
  EXPECT_TRUE(parse_server_json(" {\"a\":1} \n"));
  for (const char* body : {"\xEF\xBB\xBF{}", "{} {}", "", "nul"}) {
    SCOPED_TRACE(body);
    const auto parsed = parse_server_json(body);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(ReplaceLoneSurrogateEscapes, OnlyLoneSurrogatesAreReplaced) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"("ab")", R"("ab")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},      // a pair is one character
      {R"("\uD83D\uDE00x")", R"("\uD83D\uDE00x")"},    // upper-case hex too
      {R"("a\ud83d")", R"("a\u001a")"},                // a high half at the end
      {R"("\ude00b")", R"("\u001ab")"},                // a low half alone
      {R"("\ud83d\ud83d\ude00")", R"("\u001a\ud83d\ude00")"},
      {R"("\ud83dx\ude00")", R"("\u001ax\u001a")"},
      {R"("\\ud83d")", R"("\\ud83d")"},                // an escaped backslash, not an escape
      {R"("\u00e9\n\u12")", R"("\u00e9\n\u12")"},      // other escapes kept, even broken ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replace_lone_surrogate_escapes(c.text), c.expected);
  }
}

TEST(ParseServerJson, ALoneSurrogateInOneNameLeavesTheRestOfTheAnswerReadable) {
  const auto parsed =
      parse_server_json(R"({"peers":[{"deviceName":"cut\ud83d","vpnIp":"10.0.0.2"},)"
                        R"({"deviceName":"ok","vpnIp":"10.0.0.3"}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["peers"][0]["deviceName"].get<std::string>(), "cut\x1a");
  EXPECT_EQ((*parsed)["peers"][1]["vpnIp"].get<std::string>(), "10.0.0.3");
  // Text that is not JSON for another reason is still refused with the reader's message.
  const auto broken = parse_server_json(R"({"a":"\ud83d",})");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

}  // namespace
}  // namespace vez
