#include <gtest/gtest.h>

#include "vez/test_support/under_wine.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vez/signaling/server_url.hpp"
#include "vez/signaling/websocket_url.hpp"

namespace vez {
namespace {

using namespace std::string_view_literals;

struct AcceptedUrl {
  std::string_view name;
  std::string_view url;
  UrlScheme scheme;
  std::string_view host;
  bool host_is_address;
  std::uint16_t port;
  std::string_view target;
  std::string_view host_header;
};

constexpr std::array kAccepted = {
    AcceptedUrl{"HttpsNameDefaultPort", "https://vpn.example.com", UrlScheme::Https, "vpn.example.com", false, 443, "/",
                "vpn.example.com"},
    AcceptedUrl{"HttpNameDefaultPort", "http://vpn.example.com/networks/join", UrlScheme::Http, "vpn.example.com",
                false, 80, "/networks/join", "vpn.example.com"},
    AcceptedUrl{"SchemeLetterCaseIgnored", "HTTPS://Vpn.Example.com:8443/x", UrlScheme::Https, "Vpn.Example.com", false,
                8443, "/x", "Vpn.Example.com:8443"},
    AcceptedUrl{"Ipv4WithPortAndBasePath", "http://127.0.0.2:8080/api/networks/sync", UrlScheme::Http, "127.0.0.2",
                true, 8080, "/api/networks/sync", "127.0.0.2:8080"},
    AcceptedUrl{"Ipv6InBrackets", "https://[fd00::1]:9443/p", UrlScheme::Https, "fd00::1", true, 9443, "/p",
                "[fd00::1]:9443"},
    AcceptedUrl{"TrailingSlashGivesDoubleSlash", "http://h//networks/join", UrlScheme::Http, "h", false, 80,
                "//networks/join", "h"},
    AcceptedUrl{"QueryKeptWithTheTarget", "wss://h/ws/network?token=a%20b", UrlScheme::Wss, "h", false, 443,
                "/ws/network?token=a%20b", "h"},
    AcceptedUrl{"QueryWithoutPath", "ws://h:81?x=1", UrlScheme::Ws, "h", false, 81, "/?x=1", "h:81"},
    // What a user may type or paste: a Unicode host, blanks and other letters in the path, a fragment.
    AcceptedUrl{"UnicodeHostInItsAsciiForm", "https://b\xc3\xbc" "cher.example/api", UrlScheme::Https,
                "xn--bcher-kva.example", false, 443, "/api", "xn--bcher-kva.example"},
    AcceptedUrl{"UnicodeHostWithPort", "http://\xe4\xbe\x8b\xe3\x81\x88.jp:8080", UrlScheme::Http, "xn--r8jz45g.jp",
                false, 8080, "/", "xn--r8jz45g.jp:8080"},
    AcceptedUrl{"WideCapitalsAndIdeographicDotMapped", "https://\xef\xbc\xa2\xc3\x9c\x63her\xe3\x80\x82\x65xample",
                UrlScheme::Https, "xn--bcher-kva.example", false, 443, "/", "xn--bcher-kva.example"},
    AcceptedUrl{"BlankInPathEncoded", "http://h/a b", UrlScheme::Http, "h", false, 80, "/a%20b", "h"},
    AcceptedUrl{"NonAsciiInPathEncoded", "http://h/\xc3\xa4/x", UrlScheme::Http, "h", false, 80, "/%C3%A4/x", "h"},
    AcceptedUrl{"NonAsciiAndBlankInQueryEncoded", "http://h/p?n=\xc3\xa4 b", UrlScheme::Http, "h", false, 80,
                "/p?n=%C3%A4%20b", "h"},
    AcceptedUrl{"EscapesKeptAStrayPercentEncoded", "http://h/a%2Fb%zz%4", UrlScheme::Http, "h", false, 80,
                "/a%2Fb%25zz%254", "h"},
    AcceptedUrl{"CharactersARequestLineMayNotHoldEncoded", "http://h/{a}|\"<b>\"^`\\", UrlScheme::Http, "h", false, 80,
                "/%7Ba%7D%7C%22%3Cb%3E%22%5E%60%5C", "h"},
    AcceptedUrl{"FragmentDropped", "http://h:8080/api#section", UrlScheme::Http, "h", false, 8080, "/api", "h:8080"},
    AcceptedUrl{"FragmentRightAfterTheHostDropped", "https://h#/networks/join", UrlScheme::Https, "h", false, 443, "/",
                "h"},
};

class AcceptedUrlTest : public ::testing::TestWithParam<AcceptedUrl> {};

TEST_P(AcceptedUrlTest, SplitsIntoItsParts) {
  const auto& row = GetParam();
  auto url = parse_server_url(row.url);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, row.scheme);
  EXPECT_EQ(url->host, row.host);
  EXPECT_EQ(url->host_is_address, row.host_is_address);
  EXPECT_EQ(url->port, row.port);
  EXPECT_EQ(url->target, row.target);
  EXPECT_EQ(url->host_header(), row.host_header);
}

INSTANTIATE_TEST_SUITE_P(Urls, AcceptedUrlTest, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedUrl {
  std::string_view name;
  std::string_view url;
  std::string_view reason;
};

constexpr std::array kRefused = {
    RefusedUrl{"NoScheme", "vpn.example.com/networks", "the address does not start with a scheme such as https://"},
    RefusedUrl{"OtherScheme", "ftp://h/x", "the scheme \"ftp\" is not supported"},
    RefusedUrl{"NoHost", "https:///networks/join", "the address names no host"},
    RefusedUrl{"UserAndPassword", "https://user:secret@h/", "the address must not carry a user name or password"},
    RefusedUrl{"PortZero", "http://h:0/", "\"0\" is not a port number from 1 to 65535"},
    RefusedUrl{"PortTooLarge", "http://h:65536/", "\"65536\" is not a port number from 1 to 65535"},
    RefusedUrl{"PortNotANumber", "http://h:8o/", "\"8o\" is not a port number from 1 to 65535"},
    RefusedUrl{"EmptyPort", "http://h:/", "\"\" is not a port number from 1 to 65535"},
    RefusedUrl{"Ipv6WithoutBrackets", "http://fd00::1/", "\":1\" is not a port number from 1 to 65535"},
    RefusedUrl{"UnclosedBracket", "http://[fd00::1/", "the IPv6 address lacks its closing bracket"},
    RefusedUrl{"BracketsAroundName", "http://[host]/", "\"host\" is not an IPv6 address"},
    RefusedUrl{"Ipv6ZoneId", "http://[fe80::1%25eth0]/", "\"fe80::1%25eth0\" is not an IPv6 address"},
    RefusedUrl{"BlankInHost", "http://my host/", "the host name holds characters that a host name cannot have"},
    RefusedUrl{"BlankInPathAfterTheHost", "http://h:8080 /networks/join",
               "\"8080 \" is not a port number from 1 to 65535"},
    RefusedUrl{"UserInfoBeforeAUnicodeHost", "https://user@b\xc3\xbc" "cher.example/",
               "the address must not carry a user name or password"},
    RefusedUrl{"UserInfoBeforeAFragment", "https://user@h#x", "the address must not carry a user name or password"},
    RefusedUrl{"UnicodeHostNotUtf8", "https://b\xfc" "cher.example/", "the host name is not UTF-8 text"},
    RefusedUrl{"SubDelimiterInHost", "http://a!b/", "the host name holds characters that a host name cannot have"},
    RefusedUrl{"EscapeInHost", "http://a%41b/", "the host name holds characters that a host name cannot have"},
    RefusedUrl{"WidePortDigits", "http://b\xc3\xbc:\xef\xbc\x98\xef\xbc\x90/",
               "\"\xef\xbc\x98\xef\xbc\x90\" is not a port number from 1 to 65535"},
    RefusedUrl{"NulInThePath", "http://h/a\0b"sv, "the address holds control characters"},
    RefusedUrl{"NulInAUnicodeHost", "http://b\xc3\xbc\0cher/"sv, "the address holds control characters"},
    // Control characters anywhere, checked before anything else: the system's IPv6 parser stops at
    // a NUL, and what follows would reach the Host header.
    RefusedUrl{"NulInsideIpv6Brackets", "http://[::1\0\r\nX-Injected: yes]:18559"sv, "the address holds control characters"},
    RefusedUrl{"LineBreakInPath", "http://h/a\r\nX-Injected: 1", "the address holds control characters"},
    RefusedUrl{"TabInHost", "http://h\tx/", "the address holds control characters"},
    RefusedUrl{"LineFeedAfterThePort", "http://h:8080\n", "the address holds control characters"},
    RefusedUrl{"DeleteInQuery", "http://h/?a=\x7f", "the address holds control characters"},
    RefusedUrl{"EscapeInScheme", "ht\x1btp://h/", "the address holds control characters"},
};

class RefusedUrlTest : public ::testing::TestWithParam<RefusedUrl> {};

// A Unicode host that IDNA refuses (a joiner between two Latin letters, a label beyond 63
// characters): the sentence names the host; the rest is the system's own reason. Wine's IdnToAscii
// lets the joiner through, so there only the long label is tried.
TEST(RefusedUnicodeHost, NamesTheHost) {
  const std::string long_label = "\xc3\xbc" + std::string(70, 'a');
  std::vector<std::string> hosts{long_label + ".example"};
  if (!vez::test_support::under_wine()) hosts.push_back("a\xe2\x80\x8d\x62.example");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    auto url = parse_server_url("https://" + host + "/");
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().starts_with("the host name \"" + host + "\" has no ASCII form: ")) << url.error();
  }
}

TEST_P(RefusedUrlTest, SaysWhatIsWrong) {
  const auto& row = GetParam();
  auto url = parse_server_url(row.url);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), row.reason);
}

INSTANTIATE_TEST_SUITE_P(Urls, RefusedUrlTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

struct LoggedUrl {
  std::string_view name;
  std::string_view url;
  std::string_view shown;
};

constexpr std::array kLoggedUrls = {
    LoggedUrl{"PlainAddressAsItIs", "https://vpn.example.com:8443/networks/join", "https://vpn.example.com:8443/networks/join"},
    LoggedUrl{"UserAndPasswordHidden", "http://admin:s3cret@127.0.0.2:8080/networks/join",
              "http://***@127.0.0.2:8080/networks/join"},
    LoggedUrl{"PasswordWithAnAtSignHidden", "http://admin:p@ss@h?x=1", "http://***@h?x=1"},
    LoggedUrl{"UserAloneHidden", "https://token@h", "https://***@h"},
    LoggedUrl{"AtSignInThePathStays", "https://h/a@b", "https://h/a@b"},
    LoggedUrl{"ControlCharactersEscaped", "http://[::1\0\r\nX-Injected: yes]:1\x7f"sv,
              "http://[::1\\x00\\x0d\\x0aX-Injected: yes]:1\\x7f"},
    LoggedUrl{"NoSchemeAsItIs", "user:pw@h", "user:pw@h"},
};

class LoggedUrlTest : public ::testing::TestWithParam<LoggedUrl> {};

TEST_P(LoggedUrlTest, ShowsNoPasswordAndStaysOneLine) { EXPECT_EQ(url_for_log(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(Urls, LoggedUrlTest, ::testing::ValuesIn(kLoggedUrls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerAddressInUse, IsTheStoredTextWithoutWhiteSpaceAround) {
  EXPECT_EQ(server_address_in_use(" http://h:8080 "), "http://h:8080");
  EXPECT_EQ(server_address_in_use("\thttps://h/\r\n"), "https://h/");
  EXPECT_EQ(server_address_in_use("\xc2\xa0https://h\xe3\x80\x80"), "https://h") << "no-break and ideographic spaces";
  EXPECT_EQ(server_address_in_use("http://h/a b"), "http://h/a b") << "inside, a blank stays and is refused";
  EXPECT_EQ(server_address_in_use("   "), "");
}

struct WebSocketBase {
  std::string_view name;
  std::string_view server_url;
  std::string_view websocket_base;
};

constexpr std::array kWebSocketBases = {
    WebSocketBase{"HttpsBecomesWss", "https://vpn.example.com:8443/api", "wss://vpn.example.com:8443/api"},
    WebSocketBase{"HttpBecomesWs", "http://127.0.0.2:8080", "ws://127.0.0.2:8080"},
    WebSocketBase{"WssStays", "wss://h", "wss://h"},
    WebSocketBase{"WsStays", "ws://h", "ws://h"},
    WebSocketBase{"TrailingSlashStays", "https://h/", "wss://h/"},
    WebSocketBase{"EveryOccurrenceReplaced", "https://h/?next=http://x", "wss://h/?next=ws://x"},
    WebSocketBase{"OtherSchemeUnchanged", "ftp://h", "ftp://h"},
};

class WebSocketBaseTest : public ::testing::TestWithParam<WebSocketBase> {};

TEST_P(WebSocketBaseTest, TurnsHttpSchemesIntoWebSocketSchemes) {
  EXPECT_EQ(ws_base_url(GetParam().server_url), GetParam().websocket_base);
}

INSTANTIATE_TEST_SUITE_P(Urls, WebSocketBaseTest, ::testing::ValuesIn(kWebSocketBases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalingSocketUrl, TokenIsOneQueryValue) {
  // A token made of URL-safe Base64 and dots travels unchanged.
  EXPECT_EQ(signaling_socket_url("wss://h", "eyJh.bGc-_~9"), "wss://h/ws/network?token=eyJh.bGc-_~9");
  // Everything that could end the value, the query or the request line is encoded.
  EXPECT_EQ(signaling_socket_url("ws://h/", "a&b=c#d e+f/\r\n%"),
            "ws://h//ws/network?token=a%26b%3Dc%23d%20e%2Bf%2F%0D%0A%25");
  EXPECT_EQ(percent_encode_query_value("\xc3\xa4"), "%C3%A4");
  EXPECT_EQ(percent_encode_query_value(""), "");
}

}  // namespace
}  // namespace vez
