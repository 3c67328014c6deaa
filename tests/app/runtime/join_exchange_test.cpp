// The join exchange against the test network server: a join with peers, every refusal sentence,
// server errors and unreadable answers with their error-log entries, a server that cannot be
// reached, a hang cut by the time limit, verified and refused TLS, and the request on the wire.
#include "vez/runtime/join_exchange.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "raw_tcp_listener.hpp"
#include "config_test_support.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

using fixtures::NetworkServer;
using fixtures::ServerCertificate;
using nlohmann::json;
using test_support::run_coroutine;
using namespace std::chrono_literals;

// Expected when no usable answer arrives because the connection fails, TLS verification refuses
// the server or the time limit ends the wait. The tests pair it with an empty error log.
constexpr std::string_view kUnreachable =
    "Unable to connect to the network server. Please check your internet connection or the server address.";
// Expected for a 5xx status, which also needs an error-log entry, and for a refusal whose body
// yields no readable message, which must not be logged.
constexpr std::string_view kServerError = "A server error occurred. Please try again later.";
// Paired with an error-log entry wherever it is expected, since the sentence itself sends the user
// to the log file.
constexpr std::string_view kInternal =
    "An unexpected internal error occurred. Please refer to the log file for details.";
constexpr const char* kNetwork = "office";
// The blank and the quote are there on purpose: the quote must arrive escaped as \" in the request
// body, and neither character may be trimmed or replaced.
constexpr const char* kPassword = "s3cret Pa55\"word";

// Dereferences the parse result unchecked, so pass only literals that are valid socket addresses.
Endpoint endpoint(const char* text) { return *parse_socket_address(text); }

// One server process state is shared by the suite, while keys, routing table, application state
// and log capture belong to a single test, because gtest builds a new fixture object for each one.
// A test that stops the server from listening or makes it hang must undo that before its first
// ASSERT, which would return early and leave the shared server unusable for the tests after it.
class JoinExchangeTest : public testing::ConfigFolderTest {
 protected:
  // TLS is switched on for the whole suite because the HTTPS test takes its URLs and its authority
  // file from this same server.
  static void SetUpTestSuite() { suite_server_.start({.tls = true}); }
  static void TearDownTestSuite() { suite_server_.stop(); }

  // The order matters: the base class goes first because dir_ is used for the state, the server
  // pointer is checked before it is dereferenced, and the key pair must exist before the encryptor
  // is built from it.
  void SetUp() override {
    ConfigFolderTest::SetUp();
    server_ = suite_server_.fresh();
    ASSERT_TRUE(server_) << suite_server_.error();
    server_->add_network(kNetwork, kPassword);
    state_ = AppState::in_folder(dir_);
    own_ = generate_keypair();
    encryptor_ = std::make_shared<PacketEncryptor>(KeyStore(own_.secret, own_.public_key));
  }

  NetworkServer& server() { return *server_; }
  std::string own_key() const { return encode_base64(own_.public_key); }

  JoinExchange exchange(const std::string& base_url, HttpClientOptions http = {}) const {
    return JoinExchange{
        .url = base_url + "/networks/join",
        .request = JoinRequest{.device_name = "my-laptop", .network_name = kNetwork, .password_hash = kPassword,
                               .private_endpoint = "192.168.1.20:51820", .public_endpoint = "203.0.113.7:40000",
                               .public_key = own_key()},
        .own_public_endpoint = endpoint("203.0.113.7:40000"),
        .relay_setting = std::string("none"),
        .routing_table = table_,
        .packet_encryptor = encryptor_,
        .state = state_,
        .http = std::move(http),
    };
  }

  // Unwraps two layers. An empty outer result means the coroutine did not finish, and it becomes a
  // text that matches no expected sentence, so a stuck exchange fails the test instead of passing
  // as a refusal. The inner failure is reduced to the sentence shown to the user; its log details
  // are checked through error_log() instead.
  std::expected<JoinedAddress, std::string> join(JoinExchange with) {
    auto result = run_coroutine([&]() -> Task<std::expected<JoinedAddress, JoinExchangeFailure>> {
      co_return co_await run_join_exchange(std::move(with));
    });
    if (!result) return std::unexpected(std::string("the exchange did not finish"));
    if (!*result) return std::unexpected(result->error().sentence);
    return **result;
  }
  std::expected<JoinedAddress, std::string> join() { return join(exchange(server().base_url())); }

  // The tests read empty text as "nothing was logged", and those that run several logged cases
  // delete the file between them.
  std::string error_log() const { return testing::read_file(dir_ / "error_log"); }

  // Compares the address in its text form, as the server's JSON gives it, and returns a copy of
  // the entry. No match gives nullopt, which the tests use to prove that a member was left out.
  std::optional<RouteEntry> route_of(const std::string& vpn_ip) const {
    for (auto& route : table_.list_routes()) {
      if (route.vpn_ip.to_string() == vpn_ip) return route;
    }
    return std::nullopt;
  }

  // Static, so that starting the server and its TLS side is paid for once per suite and not once
  // per test.
  static inline fixtures::SuiteNetworkServer suite_server_;
  // Not owned here: SetUp takes it anew from suite_server_ for each test.
  NetworkServer* server_ = nullptr;
  AppState state_;
  KeyPair own_;
  // Not cleared between the cases inside one test, so a check after a loop covers every case that
  // ran before it.
  RoutingTable table_;
  std::shared_ptr<PacketEncryptor> encryptor_;
  // Collects lines for the whole test. A test with several cases has to skip the lines of the
  // earlier ones.
  testing::CapturedLog log_;
};

TEST_F(JoinExchangeTest, AJoinRoutesTheOtherMembersAndSkipsTheDeviceItself) {
  const KeyPair far = generate_keypair();
  const KeyPair near = generate_keypair();
  const KeyPair odd = generate_keypair();
  // The first half of a real key in correct base64, so only its length can be the reason for
  // leaving the member out.
  std::vector<std::uint8_t> short_key(odd.public_key.begin(), odd.public_key.begin() + 16);
  // Starts with all 32 bytes of near's real key and adds 8 more. An implementation that cut the
  // key to size would take this member for near, and the route count below would show it.
  std::vector<std::uint8_t> long_key = near.public_key;
  long_key.insert(long_key.end(), 8, 0xAB);
  // Behind another public address.
  const auto far_member = server().add_member(kNetwork, {{"publicKey", encode_base64(far.public_key)},
                                                         {"publicEndpoint", "198.51.100.4:5000"},
                                                         {"privateEndpoint", "10.0.0.4:51820"},
                                                         {"deviceName", "far-desk"}});
  // Behind this device's public address.
  const auto near_member = server().add_member(kNetwork, {{"publicKey", encode_base64(near.public_key)},
                                                          {"publicEndpoint", "203.0.113.7:41000"},
                                                          {"privateEndpoint", "192.168.1.30:51821"},
                                                          {"deviceName", "near-desk"}});
  // Behind this device's public address without a usable private endpoint.
  const auto odd_member = server().add_member(kNetwork, {{"publicKey", encode_base64(odd.public_key)},
                                                         {"publicEndpoint", "203.0.113.7:41001"},
                                                         {"privateEndpoint", "0.0.0.0:51820"}});
  // Keys of 40 and of 16 bytes: no peer can have them.
  const auto long_member = server().add_member(kNetwork, {{"publicKey", encode_base64(long_key)},
                                                          {"publicEndpoint", "198.51.100.5:5000"},
                                                          {"privateEndpoint", "10.0.0.5:51820"}});
  const auto short_member = server().add_member(kNetwork, {{"publicKey", encode_base64(short_key)},
                                                           {"publicEndpoint", "198.51.100.6:5000"},
                                                           {"privateEndpoint", "10.0.0.6:51820"}});

  // The members are added before this call because the join learns its peers from the server's
  // answer.
  const auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  // The text and the parsed address in the result must name the same address, since callers may
  // use either.
  EXPECT_EQ(VpnIp::parse(joined->text), joined->vpn_ip);

  // Six entries are in play: five added members and the device itself. Taking away the device and
  // the two members with bad keys leaves far, near and odd.
  ASSERT_EQ(table_.list_routes().size(), 3u) << "the device's own entry and the entries with bad keys are not routed";
  EXPECT_FALSE(route_of(long_member["vpnIp"].get<std::string>()));
  EXPECT_FALSE(route_of(short_member["vpnIp"].get<std::string>()));
  const auto far_route = route_of(far_member["vpnIp"].get<std::string>());
  const auto near_route = route_of(near_member["vpnIp"].get<std::string>());
  const auto odd_route = route_of(odd_member["vpnIp"].get<std::string>());
  ASSERT_TRUE(far_route && near_route && odd_route);
  EXPECT_EQ(far_route->endpoint, endpoint("198.51.100.4:5000"));
  EXPECT_EQ(near_route->endpoint, endpoint("192.168.1.30:51821"));
  EXPECT_EQ(odd_route->endpoint, endpoint("203.0.113.7:41001"));
  EXPECT_EQ(far_route->public_key, far.public_key);
  EXPECT_EQ(near_route->public_key, near.public_key);
  EXPECT_EQ(odd_route->public_key, odd.public_key);
  // A route alone is not enough to talk to a peer: the route's peer_id must also lead to a shared
  // key in the encryptor's key store.
  EXPECT_TRUE(encryptor_->key_store().get_shared_key(far_route->peer_id));

  // Names: the members' and the device's own (from its entry in "peers").
  const auto names = copy_of(state_.peer_names);
  // The names are keyed by the VPN address as text. A missing name makes at() throw, which fails
  // the test.
  EXPECT_EQ(names.at(far_member["vpnIp"].get<std::string>()), "far-desk");
  EXPECT_EQ(names.at(joined->text), "my-laptop");
  // The device can be found by its own name although it has no entry in list_routes().
  EXPECT_EQ(table_.resolve_hostname("my-laptop"), joined->vpn_ip);
  EXPECT_EQ(table_.resolve_hostname("near-desk"), near_route->vpn_ip);
  EXPECT_TRUE(copy_of(state_.access_token));
  EXPECT_TRUE(copy_of(state_.refresh_token));
  EXPECT_EQ(error_log(), "");
}

TEST_F(JoinExchangeTest, TheRequestIsSixSortedMembersWithThePasswordAsTypedAndNothingElse) {
  ASSERT_TRUE(join());
  const auto joins = server().requests_to("/networks/join");
  // Exactly one request: a join must not be repeated behind the caller's back.
  ASSERT_EQ(joins.size(), 1u);
  const json expected_body{{"deviceName", "my-laptop"},
                           {"networkName", kNetwork},
                           {"passwordHash", kPassword},
                           {"privateEndpoint", "192.168.1.20:51820"},
                           {"publicEndpoint", "203.0.113.7:40000"},
                           {"publicKey", own_key()}};
  // Compares the raw text, which pins the member order, the absence of blanks and the escaping of
  // the quote. The comparison of parsed values below would accept another order or spacing.
  EXPECT_EQ(joins[0]["body"], "{\"deviceName\":\"my-laptop\",\"networkName\":\"office\","
                              "\"passwordHash\":\"s3cret Pa55\\\"word\",\"privateEndpoint\":\"192.168.1.20:51820\","
                              "\"publicEndpoint\":\"203.0.113.7:40000\",\"publicKey\":\"" + own_key() + "\"}");
  EXPECT_EQ(json::parse(joins[0]["body"].get<std::string>()), expected_body);
  EXPECT_EQ(joins[0]["method"], "POST");
  EXPECT_EQ(joins[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(joins[0]["headers"].contains("authorization"));

  // The request log lines, and no line with the password.
  const std::string url = server().base_url() + "/networks/join";
  std::vector<std::string> lines;
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.target, "ostrel_vpn");
    // Looks for the start of the password only. The full password contains a quote, which a logged
    // JSON body would show escaped, so a search for the whole text could miss it.
    EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
    lines.push_back(line.message);
  }
  // Comparing the whole list also fails on an additional line, not only on a wrong one.
  EXPECT_EQ(lines, (std::vector<std::string>{"[API] --> POST " + url, "[API] <-- POST " + url + " status=200 OK"}));
}

// A body nested far beyond what the reader takes in (it would overflow the stack where the value is
// copied or written).
const std::string kNestedTooDeep = std::string(100000, '[') + std::string(100000, ']');

TEST_F(JoinExchangeTest, RefusalsGiveTheirSentenceAndNoErrorLogEntry) {
  struct Case {
    const char* name;
    int status;
    // Only a pointer is kept, so the text must outlive the table. Literals do, and so does
    // kNestedTooDeep, which lives at namespace scope.
    const char* body;
    std::string_view sentence;
  };
  // The message picks the sentence, not the status: status 600 with "Network not found" still gets
  // the not-found sentence. A list of messages is joined with commas and its non-text items are
  // dropped, here the 3. An unknown message is passed on after "Server error: ", and a body that
  // cannot be read as JSON gives the general sentence. The "full" case needs the x delimiter
  // because its text contains a closing bracket followed by a quote, which would end a plain raw
  // string.
  const std::array cases{
      Case{"not_found", 404, R"({"statusCode":404,"message":"Network not found","error":"Not Found"})",
           "The specified network was not found. Please check the name and try again."},
      Case{"wrong_password", 401, R"({"message":"Invalid network password"})",
           "Incorrect password. Please verify your credentials and try again."},
      Case{"wrong_credentials", 401, R"({"message":"Invalid network credentials"})",
           "Incorrect password. Please verify your credentials and try again."},
      Case{"full", 403, R"x({"message":"Network is full (max 253 peers)"})x",
           "The network is currently full and cannot accept new devices."},
      Case{"name_taken", 409, R"({"message":"Network already exists"})",
           "This network name is already taken. Please choose a different name."},
      Case{"blocked", 403, R"({"message":"This device has been blocked from this network"})",
           "This device has been blocked from this network by the administrator."},
      Case{"validation", 400, R"({"message":["networkName must be a string",3,"publicKey must be a string"]})",
           "Validation error: networkName must be a string, publicKey must be a string"},
      Case{"other_text", 429, R"({"message":"Too many joins"})", "Server error: Too many joins"},
      Case{"html_page", 404, "<html><body>Not Found</body></html>", kServerError},
      Case{"byte_order_mark", 404, "\xEF\xBB\xBF{\"message\":\"Network not found\"}", kServerError},
      Case{"redirect_is_not_followed", 302, R"({"message":"Moved"})", "Server error: Moved"},
      Case{"status_above_599", 600, R"({"message":"Network not found"})",
           "The specified network was not found. Please check the name and try again."},
      Case{"body_nested_too_deep", 404, kNestedTooDeep.c_str(), kServerError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().script("/networks/join", c.status, c.body);
    const auto joined = join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), c.sentence);
  }
  // Neither the log nor the table is reset in the loop, so these two checks hold for all the cases
  // together.
  EXPECT_EQ(error_log(), "");
  EXPECT_TRUE(table_.list_routes().empty());
}

// Nothing is scripted here: the server judges the requests itself, which ties the sentences above
// to the texts it really sends.
TEST_F(JoinExchangeTest, TheServersOwnRefusalsReachTheUser) {
  auto with = exchange(server().base_url());
  with.request.password_hash = "wrong";
  EXPECT_EQ(join(with).error(), "Incorrect password. Please verify your credentials and try again.");

  // Built anew so that the wrong password from the step before cannot be the cause of this
  // refusal.
  with = exchange(server().base_url());
  with.request.network_name = "elsewhere";
  EXPECT_EQ(join(with).error(), "The specified network was not found. Please check the name and try again.");

  // Comes after the password and name checks because it concerns this device's key on the office
  // network. The join to "tiny" further down uses the same key but another network, so it still
  // gets as far as the member limit.
  server().block(kNetwork, own_key());
  EXPECT_EQ(join().error(), "This device has been blocked from this network by the administrator.");

  // A limit of 1, which the member added next uses up, so the device's own join is one too many.
  server().add_network("tiny", "pw", 1);
  server().add_member("tiny", {{"publicKey", encode_base64(generate_keypair().public_key)}, {"publicEndpoint", "198.51.100.4:1"}});
  with = exchange(server().base_url());
  with.request.network_name = "tiny";
  with.request.password_hash = "pw";
  // Only the server's own limit text is known; another number is passed on as it is.
  EXPECT_EQ(join(with).error(), "Server error: Network is full (max 1 peers)");
  EXPECT_EQ(error_log(), "");
}

// The body carries a message that would give the not-found sentence under a 404. With a 5xx status
// the message must not be consulted for the user's sentence, only written to the log.
TEST_F(JoinExchangeTest, ServerErrorsAreLoggedWithStatusAndBody) {
  server().script("/networks/join", 503, R"({"message":"Network not found"})");
  const auto joined = join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), kServerError);
  const std::string log = error_log();
  // Only the end is compared, because the entry begins with a time that changes with each run.
  EXPECT_TRUE(log.ends_with(
      "] join_network (server error): Status: 503 Service Unavailable, Body: {\"message\":\"Network not found\"}\n"))
      << log;
  EXPECT_EQ(std::ranges::count(log, '\n'), 1);
}

TEST_F(JoinExchangeTest, UnexpectedFailuresGiveTheInternalSentenceAndAnErrorLogEntry) {
  struct Case {
    const char* name;
    std::optional<int> status;  // none: the connection is dropped unanswered
    const char* body;
    const char* entry;  // the start of the error-log entry after the time
  };
  // An entry ending in a line break pins the whole text; one ending in a colon and a blank pins
  // only the context, as the detail after it is left open. A vpnIp that is a number, or that
  // stands in an array, counts as missing and is not converted, and a leading blank is not
  // trimmed. For the nested body, the brackets at bytes 0 to 63 open 64 levels, and the one at
  // byte 64 would open the 65th.
  const std::array cases{
      Case{"body_not_json", 200, "<html>ok</html>", "join_network (parse JSON): "},
      Case{"body_with_byte_order_mark", 200, "\xEF\xBB\xBF{\"vpnIp\":\"10.77.0.9\"}", "join_network (parse JSON): "},
      Case{"vpn_ip_a_number", 200, R"({"vpnIp":167772170})", "join_network (VPN IP missing): No vpnIp in response\n"},
      Case{"no_vpn_ip", 201, R"({"deviceName":"x"})", "join_network (VPN IP missing): No vpnIp in response\n"},
      Case{"answer_an_array", 200, R"(["vpnIp","10.77.0.9"])", "join_network (VPN IP missing): No vpnIp in response\n"},
      Case{"octet_above_255", 200, R"({"vpnIp":"10.77.0.256"})", "join_network (parse VPN IP): "},
      Case{"vpn_ip_with_blank", 200, R"({"vpnIp":" 10.77.0.9"})", "join_network (parse VPN IP): "},
      Case{"body_nested_too_deep", 200, kNestedTooDeep.c_str(),
           "join_network (parse JSON): arrays and objects nest deeper than 64 levels at byte 64\n"},
      Case{"connection_dropped", std::nullopt, "", "join_network (request): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The search below finds the first entry in the file, so an entry left by the previous case
    // would be checked instead of this one.
    std::filesystem::remove(dir_ / "error_log");
    if (c.status) {
      server().script("/networks/join", *c.status, c.body);
    } else {
      server().script_drop("/networks/join");
    }
    const auto joined = join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), kInternal);
    const std::string log = error_log();
    const auto after_time = log.find("] ");
    ASSERT_NE(after_time, std::string::npos) << log;
    // The 2 skips the "] " that closes the time, leaving the text that begins with the context.
    EXPECT_TRUE(log.substr(after_time + 2).starts_with(c.entry)) << log;
    EXPECT_TRUE(table_.list_routes().empty());
    EXPECT_FALSE(copy_of(state_.access_token));
  }
}

// A body that stops before its announced length: the status still decides, the status line is
// logged, and the missing body counts as empty text (for a 2xx answer: a body that is not JSON).
TEST_F(JoinExchangeTest, ABodyCutShortCountsAsEmptyAndTheStatusDecides) {
  struct Case {
    const char* name;
    const char* status_line;
    std::string_view sentence;
    const char* entry;  // the error-log entry after the time; empty: none
  };
  // The 404 case shows that the partial text is not used: it already contains "Network not found",
  // yet the general sentence is expected. Only the success case reports the reading failure
  // itself, because there the body is needed.
  const std::array cases{
      Case{"server_error", "503 Service Unavailable", kServerError,
           "join_network (server error): Status: 503 Service Unavailable, Body: \n"},
      Case{"refusal", "404 Not Found", kServerError, ""},
      Case{"success", "200 OK", kInternal,
           "join_network (parse JSON): reading the answer failed: the connection ended in the middle of the answer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "error_log");
    // The captured lines pile up over the cases, so their number is noted here and that many are
    // dropped before the comparison below.
    const std::size_t lines_before = log_.lines().size();
    // Announces 100 bytes but sends only the 30 of an object without its closing brace, so 70
    // never come. The doubled brace is the format library's way of writing a single one.
    testing::RawTcpListener cut_short(
        fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                    "{{\"message\":\"Network not found\"",
                    c.status_line));
    const std::string base = fmt::format("http://127.0.0.2:{}", cut_short.port());
    const auto joined = join(exchange(base));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), c.sentence);
    const std::string log = error_log();
    if (std::string_view(c.entry).empty()) {
      EXPECT_EQ(log, "");
    } else {
      const auto after_time = log.find("] ");
      ASSERT_NE(after_time, std::string::npos) << log;
      // Compared in full, unlike the prefixes of the test above, so that the empty text after
      // "Body: " is checked too.
      EXPECT_EQ(log.substr(after_time + 2), c.entry);
    }
    std::vector<std::string> lines;
    for (const auto& line : log_.lines() | std::views::drop(lines_before)) lines.push_back(line.message);
    const std::string url = base + "/networks/join";
    EXPECT_EQ(lines, (std::vector<std::string>{"[API] --> POST " + url,
                                               "[API] <-- POST " + url + " status=" + c.status_line}));
    EXPECT_TRUE(table_.list_routes().empty());
  }
}

TEST_F(JoinExchangeTest, AServerThatCannotBeReachedIsAConnectFailureWithoutAnErrorLogEntry) {
  const std::string url = server().base_url() + "/networks/join";
  server().stop_listening();
  const auto joined = join();
  // Listening again comes before the first ASSERT, which would otherwise leave the suite's server
  // closed for the tests that follow.
  server().start_listening();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), kUnreachable);
  EXPECT_EQ(error_log(), "");
  const auto lines = log_.lines();
  // Must be an ASSERT, as the second line is indexed right after it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, log::Level::Error);
  EXPECT_TRUE(lines[1].message.starts_with("[API] <-- POST " + url + " failed: ")) << lines[1].message;
}

TEST_F(JoinExchangeTest, AServerThatNeverAnswersIsCutByTheTimeLimit) {
  server().script_hang("/networks/join");
  const auto started = std::chrono::steady_clock::now();
  // The server takes the request and stays silent, so the 300 ms limit on the whole exchange has
  // to end it; the 2 s limit for connecting is longer and cannot be the one that fires first.
  const auto joined = join(exchange(server().base_url(), HttpClientOptions{.limits = {.connect = 2s, .whole = 300ms},
                                                                            .extra_ca_file = {}}));
  const auto took = std::chrono::steady_clock::now() - started;
  // Released before any ASSERT can leave the test, so no request stays held on the shared server.
  server().release_hangs();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), kUnreachable);
  // Far above the 300 ms limit, so a slow machine does not fail the test, while an exchange that
  // ignored the limit would.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(error_log(), "");
}

TEST_F(JoinExchangeTest, HttpsIsVerifiedAgainstTheTrustedAuthoritiesAndTheHostName) {
  const HttpClientOptions test_ca{.limits = {}, .extra_ca_file = server().ca_file()};
  struct Case {
    const char* name;
    ServerCertificate certificate;
    bool trust_test_ca;
    bool joins;
  };
  // Each refused case differs from the accepted one in a single point: the client's trust in the
  // test authority, the authority that signed the certificate, or the host name in it. A refusal
  // can therefore be put down to that one check.
  const std::array cases{
      Case{"trusted_certificate", ServerCertificate::trusted, true, true},
      Case{"test_ca_not_trusted", ServerCertificate::trusted, false, false},
      Case{"unknown_authority", ServerCertificate::unknown_ca, true, false},
      Case{"wrong_host_name", ServerCertificate::wrong_host, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without trust in the test authority the client gets default options, so the very certificate
    // accepted in the first case has to be refused.
    const auto joined = join(exchange(server().https_url(c.certificate), c.trust_test_ca ? test_ca : HttpClientOptions{}));
    if (c.joins) {
      EXPECT_TRUE(joined) << joined.error();
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error(), kUnreachable);
    }
  }
  // A failed verification is treated like an unreachable server, so it leaves no entry here
  // either.
  EXPECT_EQ(error_log(), "");
}

}  // namespace
}  // namespace vez
