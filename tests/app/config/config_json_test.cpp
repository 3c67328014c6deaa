/*
 * Tests the text form of the node's configuration: the writer's exact output, the values the
 * reader accepts, and the exact message and position for what it refuses. Records go through
 * write_config_json and read_config_json in both directions, while Base64 and socket addresses are
 * also tested on their own. Faults come first as a table of hand-written texts with fixed
 * positions. The field-table tests then build their texts from one row for each key and work out
 * the expected position from the text they built, so the rows must keep the reader's order.
 */
#include "vez/config/config_json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"

namespace vez {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// The two required keys ahead of everything else: 44 characters.
constexpr std::string_view kKeys = R"("private_key_base64":"k","public_key":"AAAA")";
// The fixed columns in the fault table depend on this length. with_keys("") is 46 characters long,
// an opening brace, 44 and a closing brace, so a missing key after it is reported at column 46.
static_assert(kKeys.size() == 44);

// The rest must begin with its own comma, because it is placed directly behind the last required
// key; its first character lands on column 46.
std::string with_keys(std::string_view rest) { return "{" + std::string(kKeys) + std::string(rest) + "}"; }

// Neighbouring bytes differ by 7, so seed 1 gives 1, 8, 15 and so on. Shifted, swapped or dropped
// bytes therefore break the comparison, which a key of equal bytes would not show.
std::vector<std::uint8_t> key_bytes(std::uint8_t seed) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// Gives every member a value other than its default, so that one lost in writing or reading makes
// the records differ. The texts contain quotes, backslashes, blanks, control characters and a
// letter outside ASCII.
NodeConfig full_record() {
  NodeConfig c;
  c.private_key_base64 = encode_base64(key_bytes(1));
  c.public_key = key_bytes(2);
  c.network_name = "office \"east\"";
  c.network_password = "  pass\\word with blanks  ";
  c.signaling_server_url = "https://server.example";
  // This id is fixed and not generated, because the test of the exact output looks for it in the
  // text.
  RouteConfig direct{*VpnIp::parse("10.0.0.2"), *PeerId::parse("0123abcd-89ab-4def-8123-456789abcdef"), key_bytes(3),
                     udp::endpoint(make_address("192.0.2.7"), 51820)};
  auto v6 = make_address("fe80::1").to_v6();
  // The scope is part of an IPv6 endpoint and has to be written and read along with the address.
  v6.scope_id(3);
  RouteConfig scoped{*VpnIp::parse("10.0.0.3"), PeerId::generate(), key_bytes(4), udp::endpoint(v6, 9)};
  // An empty key and an absent endpoint are both legal in a route, and must come back as empty and
  // absent.
  RouteConfig unknown_endpoint{*VpnIp::parse("10.0.0.4"), PeerId::generate(), {}, std::nullopt};
  c.routes = {direct, scoped, unknown_endpoint};
  c.device_name = "Łukasz's PC \t\n\x01";
  c.udp_relay_server = "relay.example:51821";
  // The largest value the 16-bit field holds.
  c.mtu = 65535;
  c.auto_start = true;
  c.auto_connect = true;
  return c;
}

// Checks both directions: reading gives back an equal record, and writing that record gives the
// same text, so repeated load and save cycles do not drift.
TEST(ConfigJsonTest, RecordSurvivesWriteAndRead) {
  NodeConfig original = full_record();
  auto json = write_config_json(original);
  ASSERT_TRUE(json) << json.error();
  auto read = read_config_json(*json);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, original);
  EXPECT_EQ(read->network_password, "  pass\\word with blanks  ");
  // Writing again gives the same text.
  EXPECT_EQ(write_config_json(*read), json);
}

// Pins the exact bytes for a nearly empty record, then the single values that need care in a full
// one. All eleven keys are written even when unset: absent options as null, absent flags as false.
TEST(ConfigJsonTest, WritesEveryKeyCompactlyInDeclaredOrder) {
  NodeConfig fresh;
  fresh.private_key_base64 = "k";
  // Three zero bytes fill one Base64 group exactly and give AAAA without padding.
  fresh.public_key = {0, 0, 0};
  fresh.signaling_server_url = "https://server.example";
  fresh.udp_relay_server = "relay.example:51821";
  EXPECT_EQ(write_config_json(fresh),
            R"({"private_key_base64":"k","public_key":"AAAA","network_name":null,"network_password":null,)"
            R"("signaling_server_url":"https://server.example","routes":[],"device_name":null,)"
            R"("udp_relay_server":"relay.example:51821","mtu":null,"auto_start":false,"auto_connect":false})");

  NodeConfig c = full_record();
  // Keeps the first route alone, whose id and endpoint are known and can be searched for as text.
  c.routes.resize(1);
  // The 16 bits split into 111111, 111111 and 1110 filled up with two zero bits, which gives
  // "//4=". The row shows that the slash is written without an escape and that padding is kept.
  c.routes[0].pub_key = {0xff, 0xfe};
  // Read in upper case but expected below in lower case, since the writer has one spelling for an
  // id.
  c.routes[0].peer_id = *PeerId::parse("0123ABCD-89AB-4DEF-8123-456789ABCDEF");
  c.device_name = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "é";
  // Zero is a set value and must be written as 0, not as null.
  c.mtu = 0;
  c.auto_connect = false;
  auto json = write_config_json(c);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("routes":[{"vpn_ip":"10.0.0.2","peer_id":"0123abcd-89ab-4def-8123-456789abcdef",)"
                       R"("pub_key":"//4=","endpoint":"192.0.2.7:51820"}],)"),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find(R"("device_name":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                       "\x7f"
                       "é\""),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find(R"("mtu":0,"auto_start":true,"auto_connect":false})"), std::string::npos) << *json;
  EXPECT_EQ(json->find_first_of("\n "), json->find(' '));  // blanks only inside the texts
}

// The reply must differ from the stored text by the private key alone, so a key added to the one
// form must appear in the other too.
TEST(ConfigJsonTest, ReplyForThePageLeavesTheSecretOut) {
  NodeConfig c = full_record();
  auto stored = write_config_json(c);
  auto reply = write_config_reply_json(c);
  ASSERT_TRUE(stored && reply);
  EXPECT_EQ(reply->find("private_key_base64"), std::string::npos);
  // Searches for the value as well as the key's name, in case it were to appear under some other
  // key.
  EXPECT_EQ(reply->find(c.private_key_base64), std::string::npos);
  // Otherwise the very record the file holds, key for key.
  const std::string secret_pair = R"("private_key_base64":")" + c.private_key_base64 + R"(",)";
  // The private key is the first member, so cutting the opening brace and the pair with its comma
  // from the stored text leaves what the reply holds after its own brace. Base64 text needs no
  // JSON escapes, so the pair can be built by plain joining.
  EXPECT_EQ("{" + reply->substr(1), "{" + stored->substr(1 + secret_pair.size()));
}

// Byte 0xFF does not occur in UTF-8. The writer refuses the whole record and names the key, so no
// file is produced that the reader would reject later.
TEST(ConfigJsonTest, WriterRefusesTextThatIsNotUtf8) {
  NodeConfig c = full_record();
  c.device_name = "bad \xff byte";
  auto json = write_config_json(c);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), "`device_name` is not valid UTF-8");
}

// The keys stand in reverse order with blanks around the record. Empty strings are legal for the
// required texts, and leaving out the endpoint means the same as null.
TEST(ConfigJsonTest, ReadsKeysInAnyOrderWithDefaultsForMissingOnes) {
  auto read = read_config_json(R"( {"routes":[{"pub_key":"","peer_id":"0123abcd-89ab-4def-8123-456789abcdef",)"
                               R"("vpn_ip":"10.0.0.9"}],"public_key":"","private_key_base64":""} )"
                               "\t\r\n");
  ASSERT_TRUE(read) << read.error();
  // Unlike the other optional texts, the server address has no absent state: a missing key becomes
  // an empty string and is written back as one.
  EXPECT_EQ(read->signaling_server_url, "");
  EXPECT_FALSE(read->network_name || read->network_password || read->device_name || read->udp_relay_server ||
               read->mtu);
  EXPECT_FALSE(read->auto_start);
  EXPECT_FALSE(read->auto_connect);
  ASSERT_EQ(read->routes.size(), 1u);
  EXPECT_FALSE(read->routes[0].endpoint);
  EXPECT_TRUE(read->routes[0].pub_key.empty());
  // Written back with all eleven keys, the missing optional ones as null.
  auto json = write_config_json(*read);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"private_key_base64":"","public_key":"","network_name":null,"network_password":null,)"
                   R"("signaling_server_url":"","routes":[{"vpn_ip":"10.0.0.9","peer_id":"0123abcd-89ab-4def-8123-)"
                   R"(456789abcdef","pub_key":"","endpoint":null}],"device_name":null,"udp_relay_server":null,)"
                   R"("mtu":null,"auto_start":false,"auto_connect":false})");

  // An explicit null must have the same effect as a missing key for the optional members.
  auto nulls = read_config_json(with_keys(R"(,"routes":[],"mtu":null,"device_name":null,"network_name":null)"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->mtu || nulls->device_name || nulls->network_name);
}

// An unknown key may hold any valid JSON and may even appear twice, inside it as well, without an
// error; the duplicate rule applies to known keys. Its value is not kept, so it is gone after the
// next write.
TEST(ConfigJsonTest, UnknownKeysAreSkippedAndDropped) {
  auto read = read_config_json(with_keys(R"(,"future_setting":{"a":[1,2.5e3,{"b":null}],"a":"twice"},)"
                                         R"("routes":[],"future_setting":true,"mtu":1400)"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->mtu, 1400);
  auto json = write_config_json(*read);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("future_setting"), std::string::npos);
}

TEST(ConfigJsonTest, KeysMatchAfterEscapesAreDecoded) {
  auto read = read_config_json(R"({"\u0070rivate_key_base64":"\u00e9\ud83d\ude00","public_key":"","routes":[]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->private_key_base64, "é\xf0\x9f\x98\x80");
}

// Five spellings with 36, 36, 32, 38 and 45 characters name the same id: hyphenated in either
// case, bare digits, in braces, and with the urn prefix. Whichever is read, one spelling is
// written.
TEST(ConfigJsonTest, PeerIdsReadInEveryUuidFormWrittenHyphenatedLowerCase) {
  constexpr std::string_view kCanonical = "0123abcd-89ab-4def-8123-456789abcdef";
  for (std::string_view form : {"0123abcd-89ab-4def-8123-456789abcdef", "0123ABCD-89AB-4DEF-8123-456789ABCDEF",
                                "0123abcd89ab4def8123456789ABCDEF", "{0123abcd-89ab-4def-8123-456789abcdef}",
                                "urn:uuid:0123ABCD-89ab-4def-8123-456789abcdef"}) {
    auto read = read_config_json(
        with_keys(R"(,"routes":[{"vpn_ip":"10.0.0.2","peer_id":")" + std::string(form) + R"(","pub_key":"AAAA"}])"));
    ASSERT_TRUE(read) << form << ": " << read.error();
    EXPECT_EQ(read->routes.at(0).peer_id.to_string(), kCanonical) << form;
    EXPECT_NE(write_config_json(*read)->find(kCanonical), std::string::npos);
  }
}

// An IPv6 address needs brackets to set it apart from the port, the scope must be a number, and
// the port may be 0 but not 65536. Host names, leading zeros and blanks are refused.
TEST(ConfigJsonTest, EndpointForms) {
  struct Case {
    const char* text;
    bool valid;
  };
  constexpr std::array cases{
      Case{"192.0.2.7:51820", true},      Case{"0.0.0.0:0", true},
      Case{"[2001:db8::1]:443", true},    Case{"[fe80::1%7]:9", true},
      Case{"[::ffff:192.0.2.1]:5", true}, Case{"192.0.2.7", false},
      Case{"192.0.2.7:65536", false},     Case{"192.0.2.7:-1", false},
      Case{"192.0.2.07:1", false},        Case{"host.example:1", false},
      Case{"2001:db8::1:443", false},     Case{"[2001:db8::1]443", false},
      Case{"[fe80::1%eth0]:9", false},    Case{"", false},
      Case{"192.0.2.7: 1", false},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_socket_address(c.text);
    EXPECT_EQ(endpoint.has_value(), c.valid) << c.text;
    if (endpoint) {
      // For these valid forms, formatting gives back the very text that was parsed, so an address
      // keeps its spelling in the file.
      EXPECT_EQ(format_socket_address(*endpoint), c.text);
    }
  }
}

TEST(ConfigJsonTest, EndpointWithAnEmbeddedNulIsNoAddress) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view text;
  };
  // The sv suffix carries the length, so the bytes behind the NUL stay part of the text; a const
  // char* would lose them and the rows would test something else.
  const std::array cases{
      Case{"nul_junk_before_port", "192.0.2.7\0junk:51820"sv},
      Case{"nul_before_port", "192.0.2.7\0:51820"sv},
      Case{"nul_after_port", "192.0.2.7:51820\0"sv},
      Case{"nul_inside_ipv6", "[2001:db8::1\0ff]:443"sv},
      Case{"nul_after_ipv6_scope", "[fe80::1%7\0]:9"sv},
      Case{"nul_after_ipv6_port", "[2001:db8::1]:443\0"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_socket_address(c.text));
  }
}

// A record may also be an array whose places follow the declared order. Nine elements are enough,
// with both flags then false; the routes inside may be arrays as well.
TEST(ConfigJsonTest, ArrayFormOfTheRecord) {
  auto nine = read_config_json(R"(["k","AAAA","net",null,"https://s.example",)"
                               R"([["10.0.0.2","0123abcd89ab4def8123456789abcdef","AAAA",null]],null,"r:1",1400])");
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_EQ(nine->network_name, "net");
  EXPECT_EQ(nine->routes.size(), 1u);
  EXPECT_EQ(nine->mtu, 1400);
  EXPECT_FALSE(nine->auto_start);
  EXPECT_FALSE(nine->auto_connect);

  // With all eleven places filled, the last two are the flags.
  auto eleven = read_config_json(R"(["k","AAAA",null,null,"",[],null,null,null,true,true])");
  ASSERT_TRUE(eleven) << eleven.error();
  EXPECT_TRUE(eleven->auto_start && eleven->auto_connect);

  // Read back through the object form, the same record.
  EXPECT_EQ(read_config_json(*write_config_json(*nine)), nine);
}

// One text to refuse, with the complete message including line and column. The name becomes part
// of the test's name.
struct ReadFault {
  const char* name;
  std::string json;
  std::string message;
};

class ConfigJsonFaultTest : public ::testing::TestWithParam<ReadFault> {};

// The message is compared as a whole, so a change of wording or of position in the reader shows up
// here.
TEST_P(ConfigJsonFaultTest, ReportsTheFaultAndWhereItIs) {
  auto read = read_config_json(GetParam().json);
  ASSERT_FALSE(read) << GetParam().json;
  EXPECT_EQ(read.error(), GetParam().message);
}

// Builds a record nested to this depth in which the record itself is level 1 and the lists under
// the unknown key supply the rest. The depth must be at least 1, since the subtraction would wrap
// at zero.
std::string nested(std::size_t depth) {
  return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "," + std::string(kKeys) +
         R"(,"routes":[]})";
}

// Positions count from 1 and follow a few rules. A bad value is reported where it starts: {"mtu":
// takes 7 characters, so 70000 is at column 8. A repeated key is reported at the second key's
// quote, a missing one at the closing brace, and an early end one past the last character. The
// first fault met wins, so {"mtu":70000} complains about the number and not about the missing
// keys. In the route row for nesting, the record, the list and the route are three levels; 126
// more brackets after 16 characters reach level 129 at column 142.
const ReadFault kReadFaults[] = {
    // Required keys, tested in declared order.
    {"EmptyObject", "{}", "missing field `private_key_base64` at line 1 column 2"},
    {"NoPrivateKey", R"({"public_key":"AAAA","routes":[]})", "missing field `private_key_base64` at line 1 column 33"},
    {"NoPublicKey", R"({"private_key_base64":"k","routes":[]})", "missing field `public_key` at line 1 column 38"},
    {"NoRoutes", with_keys(""), "missing field `routes` at line 1 column 46"},
    {"RouteWithoutPeerId", with_keys(R"(,"routes":[{"vpn_ip":"10.0.0.2","pub_key":"AAAA"}])"),
     "missing field `peer_id` at line 1 column 94"},
    {"RouteEmpty", R"({"routes":[{}]})", "missing field `vpn_ip` at line 1 column 13"},
    // Keys given twice.
    {"DuplicateOptional", R"({"mtu":1,"mtu":2})", "duplicate field `mtu` at line 1 column 10"},
    {"DuplicateRequired", R"({"private_key_base64":"a","private_key_base64":"b"})",
     "duplicate field `private_key_base64` at line 1 column 27"},
    {"DuplicateInRoute", R"({"routes":[{"vpn_ip":"10.0.0.2","vpn_ip":"10.0.0.3"}]})",
     "duplicate field `vpn_ip` at line 1 column 33"},
    // Wrong types.
    {"StringRecord", R"("abc")", R"(invalid type: string "abc", expected struct NodeConfig at line 1 column 1)"},
    {"NumberRecord", "12", "invalid type: integer `12`, expected struct NodeConfig at line 1 column 1"},
    {"RoutesString", R"({"routes":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 11)"},
    {"RoutesNull", R"({"routes":null})", "invalid type: null, expected a sequence at line 1 column 11"},
    {"RouteNumber", R"({"routes":[5]})", "invalid type: integer `5`, expected struct RouteConfig at line 1 column 12"},
    {"RouteString", R"({"routes":["a\"b"]})",
     R"(invalid type: string "a\"b", expected struct RouteConfig at line 1 column 12)"},
    {"FlagString", R"({"auto_start":"true"})",
     R"(invalid type: string "true", expected a boolean at line 1 column 15)"},
    {"FlagNull", R"({"auto_connect":null})", "invalid type: null, expected a boolean at line 1 column 17"},
    {"NameNumber", R"({"network_name":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
    {"PublicKeyArray", R"({"public_key":[1,2]})", "invalid type: sequence, expected a string at line 1 column 15"},
    {"PrivateKeyObject", R"({"private_key_base64":{}})", "invalid type: map, expected a string at line 1 column 23"},
    {"UrlNull", R"({"signaling_server_url":null})", "invalid type: null, expected a string at line 1 column 25"},
    {"RelayBoolean", R"({"udp_relay_server":false})",
     "invalid type: boolean `false`, expected a string at line 1 column 21"},
    {"VpnIpNumber", R"({"routes":[{"vpn_ip":167772162}]})",
     "invalid type: integer `167772162`, expected IPv4 address at line 1 column 22"},
    // The packet size.
    {"MtuTooLarge", R"({"mtu":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 8"},
    {"MtuNegative", R"({"mtu":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 8"},
    {"MtuFraction", R"({"mtu":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 8"},
    {"MtuWholeFloat", R"({"mtu":1400.0})", "invalid type: floating point `1400.0`, expected u16 at line 1 column 8"},
    {"MtuString", R"({"mtu":"1400"})", R"(invalid type: string "1400", expected u16 at line 1 column 8)"},
    // Base64.
    {"PublicKeyUnpadded", R"({"public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})",
     "invalid Base64 padding at line 1 column 15"},
    {"PublicKeyExtraFill", R"({"public_key":"AA==="})", "invalid Base64 padding at line 1 column 15"},
    {"PublicKeyStrayBits", R"({"public_key":"AAB="})", "invalid Base64 last symbol at offset 2 at line 1 column 15"},
    {"PublicKeyBadSymbol", R"({"public_key":"A#AA"})", "invalid Base64 symbol at offset 1 at line 1 column 15"},
    {"PublicKeyUrlAlphabet", R"({"public_key":"-_-_"})", "invalid Base64 symbol at offset 0 at line 1 column 15"},
    {"PublicKeyBlank", R"({"public_key":" AAAA"})", "invalid Base64 symbol at offset 0 at line 1 column 15"},
    {"PublicKeyOneSymbolOver", R"({"public_key":"AAAAA"})", "invalid Base64 length 5 at line 1 column 15"},
    {"RouteKeyUnpadded", R"({"routes":[{"pub_key":"AA"}]})", "invalid Base64 padding at line 1 column 23"},
    // Route values.
    {"VpnIpShort", R"({"routes":[{"vpn_ip":"10.0.0"}]})", "invalid IPv4 address syntax at line 1 column 22"},
    {"PeerIdShort", R"({"routes":[{"peer_id":"xyz"}]})",
     "invalid UUID length 3: expected 32, 36, 38 or 45 characters at line 1 column 23"},
    {"PeerIdBadDigit", R"({"routes":[{"peer_id":"0123abcd-89ab-4def-8123-456789abcdeg"}]})",
     "invalid UUID: expected groups of 8-4-4-4-12 hex digits at line 1 column 23"},
    {"EndpointNoPort", R"({"routes":[{"endpoint":"1.2.3.4"}]})", "invalid socket address syntax at line 1 column 24"},
    {"VpnIpWithNul", R"({"routes":[{"vpn_ip":"10.0.0.1\u0000junk"}]})", "invalid IPv4 address syntax at line 1 column 22"},
    {"EndpointWithNul", R"({"routes":[{"endpoint":"1.2.3.4\u0000junk:5"}]})",
     "invalid socket address syntax at line 1 column 24"},
    // The array form.
    {"ArrayTooShort", R"(["k","AAAA",null])",
     "invalid length 3, expected struct NodeConfig with 11 elements at line 1 column 17"},
    {"ArrayEmpty", "[]", "invalid length 0, expected struct NodeConfig with 11 elements at line 1 column 2"},
    {"ArrayTooLong", R"(["k","AAAA",null,null,"",[],null,null,null,false,false,0])",
     "invalid length 12, expected struct NodeConfig with 11 elements at line 1 column 57"},
    {"RouteArrayTooShort", R"({"routes":[["10.0.0.2"]]})",
     "invalid length 1, expected struct RouteConfig with 4 elements at line 1 column 23"},
    {"ArrayWrongType", R"(["k",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
    // Text after the record.
    {"TrailingWord", with_keys(R"(,"routes":[])") + " x", "trailing characters at line 1 column 60"},
    {"SecondRecord", with_keys(R"(,"routes":[])") + "{}", "trailing characters at line 1 column 59"},
    {"TrailingFormFeed", with_keys(R"(,"routes":[])") + "\f", "trailing characters at line 1 column 59"},
    // Nesting.
    {"Depth129", R"({"x":)" + std::string(128, '['), "recursion limit exceeded at line 1 column 133"},
    {"Depth129InRoute", R"({"routes":[{"x":)" + std::string(126, '['), "recursion limit exceeded at line 1 column 142"},
    // Syntax.
    {"Empty", "", "EOF while parsing a value at line 1 column 1"},
    {"LeadingFormFeed", "\f{}", "expected value at line 1 column 1"},
    {"PositionOnLaterLine", "{\n  \"mtu\": 70000\n}",
     "invalid value: integer `70000`, expected u16 at line 2 column 10"},
    {"Unclosed", "{", "EOF while parsing an object at line 1 column 2"},
    {"UnclosedList", R"({"routes":[)", "EOF while parsing a list at line 1 column 12"},
    {"UnclosedString", R"({"device_name":"abc)", "EOF while parsing a string at line 1 column 20"},
    {"TrailingCommaObject", R"({"mtu":1,})", "trailing comma at line 1 column 10"},
    {"TrailingCommaList", R"({"x":[1,]})", "trailing comma at line 1 column 9"},
    {"NoColon", R"({"mtu" 1})", "expected `:` at line 1 column 8"},
    {"NoComma", R"({"mtu":1 "a":2})", "expected `,` or `}` at line 1 column 10"},
    {"NoCommaList", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
    {"KeyNotString", "{5:1}", "key must be a string at line 1 column 2"},
    {"BadLiteral", R"({"a":tru})", "expected ident at line 1 column 9"},
    {"BadValue", R"({"a":+1})", "expected value at line 1 column 6"},
    {"LeadingZero", R"({"a":01})", "invalid number at line 1 column 7"},
    {"BareMinus", R"({"a":-})", "invalid number at line 1 column 7"},
    {"HugeNumber", R"({"a":1e999})", "number out of range at line 1 column 6"},
    {"RawControl", "{\"device_name\":\"a\x01\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
    {"RawLineFeedInString", "{\"device_name\":\"a\nb\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
    {"InvalidUtf8", "{\"device_name\":\"\xff\"}", "invalid unicode code point at line 1 column 17"},
    {"OverlongUtf8", "{\"device_name\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 17"},
    {"EncodedSurrogate", "{\"device_name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 17"},
    {"BadEscape", R"({"device_name":"\x"})", "invalid escape at line 1 column 18"},
    {"BadHexEscape", R"({"device_name":"\u12g4"})", "invalid escape at line 1 column 21"},
    {"LoneLeadingSurrogate", R"({"device_name":"\ud800x"})",
     "lone leading surrogate in hex escape at line 1 column 17"},
    {"LoneTrailingSurrogate", R"({"device_name":"\udc00"})",
     "lone trailing surrogate in hex escape at line 1 column 17"},
};

// The row's name serves as the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Faults, ConfigJsonFaultTest, ::testing::ValuesIn(kReadFaults),
                         [](const auto& row) { return std::string(row.param.name); });

// The limit counts objects and lists together. For 129 levels the record is followed by 128
// brackets; they start at column 6, so the one too many is at column 133.
TEST(ConfigJsonTest, NestingUpTo128LevelsIsRead) {
  auto at_limit = read_config_json(nested(128));
  EXPECT_TRUE(at_limit) << at_limit.error();
  auto over = read_config_json(nested(129));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "recursion limit exceeded at line 1 column 133");
}

// Encoding and decoding must be exact inverses, so each byte sequence has one accepted text.
TEST(ConfigJsonTest, Base64IsStandardAndCanonical) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // The rows cover zero, one and two padding signs. The bytes FB FF split into 62, 63 and 60,
  // which gives "+/8=" and so both symbols in which the standard alphabet differs from the URL
  // one.
  const std::array cases{Case{{}, ""}, Case{{0}, "AA=="}, Case{{0, 0}, "AAA="}, Case{{0xfb, 0xff}, "+/8="},
                         Case{{1, 2, 3}, "AQID"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes), c.text);
    EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
  }
  auto key = key_bytes(9);
  // 32 bytes are ten full groups and two bytes over, so eleven groups of four characters.
  EXPECT_EQ(encode_base64(key).size(), 44u);
  EXPECT_EQ(decode_base64(encode_base64(key)), key);
  // Refused are wrong lengths, missing or surplus padding, padding before the end and a line feed.
  // "AB==" has a correct length, but its B sets bits that belong to no byte; accepting it would
  // give a single zero byte a second spelling.
  for (const char* bad : {"A", "AA", "AAA", "AA=", "A===", "AB==", "AAA=A", "AA==AA==", "AAAA\n", "=AAA"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

// Each row of the reader's field tables, with a value its key takes and what it expects when the
// value has the wrong type: every key says what it takes, is refused when given twice, and is named
// when it is required and left out, in the object form and, by its position, in the array form.
struct FieldRow {
  const char* key;
  // Decides whether the row's text is built as a member of the record or inside its route.
  bool in_route;
  // Raw JSON that is pasted in as it stands, so strings bring their own quotes.
  std::string valid;
  // The words after "expected" in the reader's message for a value of the wrong type.
  std::string expected;
  bool required;
};

// The order is part of the test: the array form takes values by position, and routes must stay at
// index 5, where a later test replaces it. A key added to the reader needs its row at the same
// place here.
const FieldRow kNodeFields[] = {
    {"private_key_base64", false, R"("k")", "a string", true},
    {"public_key", false, R"("AAAA")", "a string", true},
    {"network_name", false, "null", "a string", false},
    {"network_password", false, R"("p")", "a string", false},
    {"signaling_server_url", false, R"("https://s.example")", "a string", false},
    {"routes", false, "[]", "a sequence", true},
    {"device_name", false, "null", "a string", false},
    {"udp_relay_server", false, R"("r.example:1")", "a string", false},
    {"mtu", false, "1400", "u16", false},
    {"auto_start", false, "true", "a boolean", false},
    {"auto_connect", false, "false", "a boolean", false},
};
// In the order of the route's array form. The endpoint is the one member that may be left out.
const FieldRow kRouteFields[] = {
    {"vpn_ip", true, R"("10.0.0.2")", "IPv4 address", true},
    {"peer_id", true, R"("0123abcd-89ab-4def-8123-456789abcdef")", "a UUID string", true},
    {"pub_key", true, R"("AAAA")", "a string", true},
    {"endpoint", true, R"("192.0.2.7:9")", "socket address", false},
};

// The members of every row but `left_out` (and `replaced`'s value swapped for `value`), in order.
template <std::size_t N>
std::string members(const FieldRow (&rows)[N], std::string_view left_out, std::string_view replaced = {},
                    std::string_view value = {}) {
  std::string out;
  for (const FieldRow& row : rows) {
    // An empty left_out matches no key, which is how callers ask for all rows.
    if (row.key == left_out) continue;
    // The comma depends on the output and not on the row's index, so leaving out the first row
    // does not produce a leading comma.
    if (!out.empty()) out += ',';
    // With the default empty replaced, each row keeps its valid value. A value of "{}" is passed
    // as an argument, so fmt does not take it for a placeholder.
    out += fmt::format(R"("{}":{})", row.key, row.key == replaced ? value : row.valid);
  }
  return out;
}

// `route_members` as the only route of a record whose own members are all valid.
std::string in_route(std::string_view route_members) {
  // The routes go last, so the text ends with the route's brace, the list's bracket and the
  // record's brace; the test for missing keys relies on these three characters.
  return "{" + members(kNodeFields, "routes") + R"(,"routes":[{)" + std::string(route_members) + "}]}";
}

// The reader's message for a fault at this offset of a one-line text.
std::string fault_at(std::string_view fault, std::size_t offset) {
  // Offsets in a string count from 0 and the reader's columns from 1.
  return fmt::format("{} at line 1 column {}", fault, offset + 1);
}

// Puts an empty object where each key's value belongs. No key takes an object, so the same wrong
// value draws a type error from all of them.
TEST(ConfigJsonFieldTableTest, EveryFieldSaysWhatItTakes) {
  std::vector<FieldRow> rows(std::begin(kNodeFields), std::end(kNodeFields));
  rows.insert(rows.end(), std::begin(kRouteFields), std::end(kRouteFields));
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(row.key);
    const std::string json = row.in_route ? in_route(members(kRouteFields, "", row.key, "{}"))
                                          : "{" + members(kNodeFields, "", row.key, "{}") + "}";
    // Finds the start of the pair and steps over the key, its two quotes and the colon. For mtu
    // that is 3 + 3 = 6 characters, which leads to the opening brace of the value.
    const std::size_t at = json.find(fmt::format(R"("{}":{{}})", row.key)) + std::strlen(row.key) + 3;
    auto read = read_config_json(json);
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error(), fault_at("invalid type: map, expected " + row.expected, at)) << json;
  }
}

// First shows that the complete text is accepted, so the refusal that follows can only come from
// the pair added at the end.
TEST(ConfigJsonFieldTableTest, EveryFieldReadsItsValueAndIsRefusedTwice) {
  std::vector<FieldRow> rows(std::begin(kNodeFields), std::end(kNodeFields));
  rows.insert(rows.end(), std::begin(kRouteFields), std::end(kRouteFields));
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(row.key);
    const std::string all = row.in_route ? in_route(members(kRouteFields, "")) : "{" + members(kNodeFields, "") + "}";
    auto read = read_config_json(all);
    ASSERT_TRUE(read) << all << ": " << read.error();
    const std::string twice = fmt::format(R"("{}":{})", row.key, row.valid);
    const std::string json = row.in_route ? in_route(members(kRouteFields, "") + "," + twice)
                                          : "{" + members(kNodeFields, "") + "," + twice + "}";
    // The pair is in the text twice and the reader reports the second, so the search runs from the
    // back.
    const std::size_t at = json.rfind(twice);
    auto refused = read_config_json(json);
    ASSERT_FALSE(refused) << json;
    EXPECT_EQ(refused.error(), fault_at(fmt::format("duplicate field `{}`", row.key), at)) << json;
  }
}

// Leaves out one key at a time. Required ones must be named in the error, and the optional ones
// must leave a record that still reads.
TEST(ConfigJsonFieldTableTest, EveryRequiredFieldIsNamedWhenLeftOut) {
  std::vector<FieldRow> rows(std::begin(kNodeFields), std::end(kNodeFields));
  rows.insert(rows.end(), std::begin(kRouteFields), std::end(kRouteFields));
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(row.key);
    const std::string json =
        row.in_route ? in_route(members(kRouteFields, row.key)) : "{" + members(kNodeFields, row.key) + "}";
    // The record closes at the route's brace, or at the last one.
    const std::size_t at = row.in_route ? json.rfind('}', json.size() - 3) : json.size() - 1;
    auto read = read_config_json(json);
    if (!row.required) {
      EXPECT_TRUE(read) << json << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error(), fault_at(fmt::format("missing field `{}`", row.key), at)) << json;
  }
}

// Replaces one place after another with an empty object. The words in the message then show which
// field the reader assigns to that place, so two swapped fields of different kinds would be
// noticed.
TEST(ConfigJsonFieldTableTest, TheArrayFormTakesTheFieldsInTheTablesOrder) {
  // Each value in its place, the wrong one named by what its place takes.
  std::vector<std::string> node_values, route_values;
  for (const FieldRow& row : kNodeFields) node_values.push_back(row.valid);
  for (const FieldRow& row : kRouteFields) route_values.push_back(row.valid);
  // Joins the values to an array with "{}" at index wrong and stores its offset in at. For index 1
  // of the record the text starts ["k",{} and the offset is 5, reported as column 6. An index past
  // the end replaces nothing and leaves at alone.
  auto array = [](const std::vector<std::string>& values, std::size_t wrong, std::size_t& at) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      // Taken after the comma and before the value is added, so it points at the value itself.
      if (i == wrong) at = out.size();
      out += i == wrong ? "{}" : values[i];
    }
    return out + "]";
  };
  for (std::size_t i = 0; i < std::size(kNodeFields); ++i) {
    SCOPED_TRACE(kNodeFields[i].key);
    std::size_t at = 0;
    const std::string json = array(node_values, i, at);
    auto read = read_config_json(json);
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error(), fault_at("invalid type: map, expected " + kNodeFields[i].expected, at)) << json;
  }
  // The faulty route is placed into an otherwise valid record, also in array form, so a position
  // inside it has to be shifted by where the route begins.
  for (std::size_t i = 0; i < std::size(kRouteFields); ++i) {
    SCOPED_TRACE(kRouteFields[i].key);
    std::size_t at = 0;
    const std::string route = array(route_values, i, at);
    std::vector<std::string> values = node_values;
    // Index 5 is the place of routes in kNodeFields; the extra brackets make the list that holds
    // this one route.
    values[5] = "[" + route + "]";
    std::size_t unused = 0;
    // The index equals the size, so no value is replaced and the only fault is inside the route.
    const std::string json = array(values, values.size(), unused);
    // Up to here the offset counts from the start of the route; adding the route's own position
    // makes it an offset in the whole text.
    at += json.find(route);
    auto read = read_config_json(json);
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error(), fault_at("invalid type: map, expected " + kRouteFields[i].expected, at)) << json;
  }
  std::size_t unused = 0;
  // Without a replacement the same array must be read, which shows that the failures above came
  // from the swapped value and not from the array's shape.
  EXPECT_TRUE(read_config_json(array(node_values, node_values.size(), unused)));
}

}  // namespace
}  // namespace vez
