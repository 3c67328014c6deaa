// The page's command bridge in text form, and which addresses the window may load.
#include "vez/shell/bridge_protocol.hpp"
#include "vez/shell/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace vez {
namespace {

using nlohmann::json;

// Tests two sets of rules by calling the functions directly, with no window. parse_bridge_message
// turns posted text into a command call or a refusal text, and bridge_reply_text turns a result or
// an error back into JSON. classify_navigation sorts an address into load, open in the browser or
// refuse, and page_uri builds addresses that must load. The first and the third are checked by
// tables, where each row is a test of its own, named after the row.
struct MessageCase {
  const char* name;
  std::string message;
  std::optional<std::pair<std::string, json>> call;  // name and arguments of a good call
  std::string refusal;                                // the rejection text otherwise
};

class BridgeMessage : public ::testing::TestWithParam<MessageCase> {};

// Refusals are compared as whole text, so new wording in the parser needs the tables changed too.
// The deepest arguments accepted here are one object around 63 arrays, 64 levels in all.
TEST_P(BridgeMessage, GivesTheCallOrAClearRefusal) {
  const auto parsed = parse_bridge_message(GetParam().message);
  if (GetParam().call) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->name, GetParam().call->first);
    EXPECT_EQ(parsed->args, GetParam().call->second);
  } else {
    // error() may be read only when there is no value, so a message accepted by mistake has to end
    // the test here.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().refusal);
  }
}

// The message as the bridge's script posts it: the arguments' text as a JSON string.
std::string call_message(std::string_view name, std::string_view args_json) {
  return json{{"name", name}, {"argsJson", args_json}}.dump();
}

// Text after a NUL (the reader would stop there) or after the value, and nesting far beyond what a
// value is walked for: each is a malformed call, answered before any command runs.
INSTANTIATE_TEST_SUITE_P(
    Refused, BridgeMessage,
    ::testing::Values(
        MessageCase{"TextAfterANulInTheArguments", call_message("update_mtu", std::string("{}\0junk", 7)),
                    std::nullopt, "The arguments of command update_mtu are not the JSON text of an object."},
        MessageCase{"NulAfterTheArguments", call_message("update_mtu", std::string("{\"mtu\":1\0", 9)),
                    std::nullopt, "The arguments of command update_mtu are not the JSON text of an object."},
        MessageCase{"TextAfterTheArguments", call_message("update_mtu", R"({"mtu":1} {"mtu":2})"), std::nullopt,
                    "The arguments of command update_mtu are not the JSON text of an object."},
        MessageCase{"TextAfterANulInTheMessage", call_message("get_status", "{}") + std::string("\0junk", 5),
                    std::nullopt, "The command call is malformed."},
        MessageCase{"ArgumentsNestedTooDeep",
                    call_message("update_mtu", "{\"mtu\":" + std::string(100000, '[') + std::string(100000, ']') + "}"),
                    std::nullopt, "The arguments of command update_mtu are not the JSON text of an object."},
        MessageCase{"MessageNestedTooDeep",
                    R"({"name":"get_status","argsJson":"{}","x":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}",
                    std::nullopt, "The command call is malformed."},
        MessageCase{"ArgumentsObjectAt64Levels",
                    call_message("update_mtu", "{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}"),
                    std::pair{std::string("update_mtu"), json{{"x", json::parse(std::string(63, '[') + std::string(63, ']'))}}},
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Written out by hand, since call_message can give only a text name and text arguments. Once the
// name is read, a refusal names the command; a name of 42 gets the text about names, and a message
// that is no object gets the general one. An unknown name passes: the parser does not decide which
// commands exist.
INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeMessage,
    ::testing::Values(
        MessageCase{"EmptyArguments", R"({"name":"get_status","argsJson":"{}"})",
                    std::pair{std::string("get_status"), json::object()}, ""},
        MessageCase{"ArgumentsKeepTheirTypes",
                    R"({"name":"update_udp_relay_server","argsJson":"{\"server\":null,\"mtu\":1400,\"x\":[1]}"})",
                    std::pair{std::string("update_udp_relay_server"), json{{"server", nullptr}, {"mtu", 1400}, {"x", {1}}}},
                    ""},
        MessageCase{"UnknownNamesPassThrough", R"({"name":"no_such_command","argsJson":"{}"})",
                    std::pair{std::string("no_such_command"), json::object()}, ""},
        MessageCase{"ArgumentsThatAreNoJson", R"({"name":"join_network","argsJson":"{networkName: lab}"})",
                    std::nullopt, "The arguments of command join_network are not the JSON text of an object."},
        MessageCase{"ArgumentsThatAreAnArray", R"({"name":"join_network","argsJson":"[1,2]"})", std::nullopt,
                    "The arguments of command join_network are not the JSON text of an object."},
        MessageCase{"ArgumentsGivenAsAnObjectNotAsText", R"({"name":"join_network","argsJson":{"a":1}})",
                    std::nullopt, "The arguments of command join_network are not the JSON text of an object."},
        MessageCase{"ArgumentsMissing", R"({"name":"get_status"})", std::nullopt,
                    "The arguments of command get_status are not the JSON text of an object."},
        MessageCase{"NameThatIsNoText", R"({"name":42,"argsJson":"{}"})", std::nullopt,
                    "The command name must be a text."},
        MessageCase{"MessageThatIsNoJson", "get_status", std::nullopt, "The command call is malformed."},
        MessageCase{"MessageThatIsNoObject", R"(["get_status","{}"])", std::nullopt, "The command call is malformed."}),
    [](const auto& info) { return std::string(info.param.name); });

// Replies are parsed back first, so key order and spacing do not matter. The whole object must
// match, though: a success has no error key, a failure has no value key, and nulls are kept.
TEST(BridgeReply, CarriesTheValueOrTheErrorTextUnchanged) {
  EXPECT_EQ(json::parse(bridge_reply_text(json{{"natType", nullptr}, {"isCgnat", nullptr}})),
            (json{{"ok", true}, {"value", {{"natType", nullptr}, {"isCgnat", nullptr}}}}));
  EXPECT_EQ(json::parse(bridge_reply_text(json(nullptr))), (json{{"ok", true}, {"value", nullptr}}));
  const std::string text = "Connection is not active!";
  EXPECT_EQ(json::parse(bridge_reply_text(std::unexpected(text))), (json{{"ok", false}, {"error", text}}));
}

TEST(BridgeReply, BrokenUtf8IsReplacedNotAFailure) {
  // The byte 0xff occurs in no valid UTF-8 text, and nlohmann's dump() throws on it by default.
  // The reply must still be JSON that parses, or this line throws and fails the test.
  const auto reply = json::parse(bridge_reply_text(std::unexpected(std::string("bad \xff byte"))));
  // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes these three and the text around it
  // stays.
  EXPECT_EQ(reply["error"], "bad \xEF\xBF\xBD byte");
}

struct NavigationCase {
  const char* name;
  const char* uri;
  // Decides the verdict for web addresses: an https address opens in the browser when this is true
  // and is refused when it is false.
  bool user_gesture;
  NavigationVerdict verdict;
};

class Navigation : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(Navigation, OnlyTheAppsOwnPageLoads) {
  EXPECT_EQ(classify_navigation(GetParam().uri, GetParam().user_gesture), GetParam().verdict);
}

// The host must be exactly app: a longer name, a user part or a port is refused, while the scheme
// may be in capitals. The file, data and script rows set the gesture to true, so their refusal
// cannot come from a missing click.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Navigation,
    ::testing::Values(
        NavigationCase{"StartPage", "vez://app/index.html", false, NavigationVerdict::Load},
        NavigationCase{"DeepLink", "vez://app/settings?tab=1#x", false, NavigationVerdict::Load},
        NavigationCase{"OriginOnly", "vez://app", false, NavigationVerdict::Load},
        NavigationCase{"SchemeWithoutCase", "VEZ://app/", false, NavigationVerdict::Load},
        NavigationCase{"OtherHostOfTheScheme", "vez://evil/index.html", true, NavigationVerdict::Refuse},
        NavigationCase{"HostWithAPrefix", "vez://app.evil/", false, NavigationVerdict::Refuse},
        NavigationCase{"UserPartBeforeTheHost", "vez://user@app/", false, NavigationVerdict::Refuse},
        NavigationCase{"PortAfterTheHost", "vez://app:80/", false, NavigationVerdict::Refuse},
        NavigationCase{"WebSiteTheUserClicked", "https://vizara-vez.net/help", true, NavigationVerdict::OpenInBrowser},
        NavigationCase{"PlainHttpTheUserClicked", "http://example.org/", true, NavigationVerdict::OpenInBrowser},
        NavigationCase{"WebSiteAScriptAskedFor", "https://vizara-vez.net/", false, NavigationVerdict::Refuse},
        NavigationCase{"LocalFile", "file:///etc/passwd", true, NavigationVerdict::Refuse},
        NavigationCase{"DataAddress", "data:text/html,<b>x</b>", true, NavigationVerdict::Refuse},
        NavigationCase{"ScriptAddress", "javascript:alert(1)", true, NavigationVerdict::Refuse},
        NavigationCase{"BlankPage", "about:blank", false, NavigationVerdict::Refuse},
        NavigationCase{"HttpWithoutHost", "http:///x", true, NavigationVerdict::Refuse},
        NavigationCase{"Empty", "", false, NavigationVerdict::Refuse}),
    [](const auto& info) { return std::string(info.param.name); });

// A path with or without its leading slash must give the same address, and that address must pass
// is_app_uri.
TEST(PageUri, IsTheWindowRecordsPathOnTheAppsOrigin) {
  EXPECT_EQ(page_uri("index.html"), "vez://app/index.html");
  EXPECT_EQ(page_uri("/index.html"), "vez://app/index.html");
  EXPECT_TRUE(is_app_uri(page_uri("index.html")));
}

}  // namespace
}  // namespace vez
