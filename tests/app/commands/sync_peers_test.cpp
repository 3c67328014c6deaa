// The peer synchronisation against the test network server, over a running pipeline whose
// transport records the hole punches instead of sending them (a punch also goes to the broadcast
// address, which must not leave this machine).
#include "vez/commands/sync_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "config_test_support.hpp"
#include "pipeline_fakes.hpp"
#include "vez/commands/settings_commands.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/signaling/server_refusal.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::run_coroutine;

// What the caller is told for faults whose details go to the error log.
constexpr const char* kGeneric = "An unexpected internal error occurred. Please refer to the log file for details.";
constexpr const char* kOwnPublicEndpoint = "203.0.113.7:40001";

// Fixture for a state in a test folder, a stored record pointing at the test server, and a device
// key pair. A test arranges tokens in state_ and answers on the server, then calls
// sync_over_session, which starts an event loop over fakes, installs it as the running session,
// calls sync_peers and tears it all down. Tokens, names and the record outlive that session, so a
// second call in the same test continues from them. What the session did is read from sent_,
// table_, log_ and the server's request log.
class SyncPeersTest : public testing::ConfigFolderTest {
 protected:
  static void SetUpTestSuite() { suite_server_.start(); }
  static void TearDownTestSuite() { suite_server_.stop(); }

  void SetUp() override {
    ConfigFolderTest::SetUp();
    // The server process is shared by the suite; fresh() hands each test the server to use, and
    // its error is shown when there is none.
    server_ = suite_server_.fresh();
    ASSERT_TRUE(server_) << suite_server_.error();
    state_ = AppState::in_folder(dir_);
    // The join and sync requests report this endpoint as the device's own, and the self entry
    // shows it.
    replace(state_.public_endpoint, std::string(kOwnPublicEndpoint));
    replace(state_.listen_port, std::uint16_t{40001});
    save_config(server_->base_url());
  }

  // Replaces the whole record, dropping routes and settings stored before. Passing nullopt as the
  // network gives a device that has joined none. The mtu of 1400 is the value a later test expects
  // to see changed.
  void save_config(std::string server_url, std::optional<std::string> network = "testnet") {
    // Uses the same public key as the session's key store, so the record and the running session
    // agree on who this device is.
    NodeConfig config = new_node_config("secret", own_.public_key);
    config.signaling_server_url = std::move(server_url);
    config.network_name = std::move(network);
    config.network_password = "testpass";
    config.device_name = "my-desk";
    config.mtu = 1400;
    ASSERT_TRUE(save_config_file(config_path(), config));
  }

  NodeConfig stored() const {
    auto loaded = load_config_file(config_path());
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : NodeConfig{};
  }

  std::string own_key() const { return encode_base64(own_.public_key); }

  // Runs sync_peers `times` times over a running session; the results in order.
  std::vector<CommandResult> sync_over_session(int times = 1, std::function<void()> between = {}) {
    // Filled inside the coroutine but declared outside it, since the I/O context and all that
    // hangs on it are gone when the results are returned.
    std::vector<CommandResult> results;
    const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      // Both fakes give up a pending read when the stop cancels it, as the real adapter and socket
      // do, so that the loops end before the I/O context does.
      auto tun = std::make_shared<testing::FakeTun>(context);
      tun->ignore_cancellation = false;
      auto transport = std::make_shared<testing::FakeTransport>(context);
      transport->ignore_cancellation = false;
      auto encryptor = std::make_shared<PacketEncryptor>(KeyStore(own_.secret, own_.public_key));
      // The loop starts with an empty routing table, so any route seen later was added by
      // sync_peers.
      EventLoopHandle handle =
          co_await start_event_loop(tun, transport, encryptor, std::make_shared<NoopPort>(), RoutingTable());
      // Token and table are copied out before the handle is moved into the session below;
      // afterwards the handle can no longer be asked for them.
      const CancellationToken token = handle.cancel_token;
      // The copy shares its contents with the session's table, which lets a test look at the
      // routes between two calls and after the session has ended.
      table_.emplace(handle.routing_table);
      {
        // The inner block releases the lock before the first co_await. Holding it across the call
        // would block sync_peers when it looks up the session.
        std::lock_guard guard(state_.runtime->lock);
        state_.runtime->value.emplace(RunningSession{std::move(handle), encryptor, nullptr});
      }
      for (int i = 0; i < times; ++i) {
        // Runs after one call has finished and before the next begins, so not at all when times is
        // 1.
        if (i > 0 && between) between();
        results.push_back(co_await sync_peers(state_, options_));
      }
      // The record outlives the transport: its channel must go with this I/O context.
      sent_ = transport->sent.items();
      // Cancelling comes before the session is dropped, so the loops are told to stop while the
      // fakes they read from still exist.
      token.cancel();
      replace(state_.runtime, std::optional<RunningSession>());
    });
    EXPECT_TRUE(done);
    return results;
  }

  // The messages of the API log lines alone, in order. The log is captured for the whole test, so
  // lines of an earlier sync_over_session call are included.
  std::vector<std::string> api_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.target == "ostrel_vpn" && line.message.starts_with("[API] ")) out.push_back(line.message);
    }
    return out;
  }

  std::string error_log() const { return testing::read_file(dir_ / "error_log"); }

  // One peer as the server describes it. The private endpoint is the same for every peer, so tests
  // tell peers apart by public endpoint and address.
  static json peer(const std::string& key, const std::string& vpn_ip, const std::string& public_endpoint,
                   const std::string& device_name) {
    return {{"publicKey", key},
            {"vpnIp", vpn_ip},
            {"publicEndpoint", public_endpoint},
            {"privateEndpoint", "192.168.1.20:40002"},
            {"deviceName", device_name}};
  }
  // A sync answer as the server sends it, the device's own entry among the peers.
  std::string answer(std::vector<json> peers) const {
    // The own entry has the device's real key, by which sync_peers can tell it from the others; it
    // must produce no route and no punch.
    peers.push_back(peer(own_key(), "10.77.0.2", kOwnPublicEndpoint, "my-desk"));
    return json{{"vpnIp", "10.77.0.2"}, {"deviceName", "my-desk"}, {"accessToken", "new-access"},
                {"refreshToken", "new-refresh"}, {"peers", peers}}
        .dump();
  }

  // Started once for the suite, so whatever a test does to it, such as closing its port, has to be
  // undone before the test ends.
  static inline fixtures::SuiteNetworkServer suite_server_;
  fixtures::NetworkServer* server_ = nullptr;

  AppState state_;
  // A new pair for each test, made before SetUp runs, which already needs the public key for the
  // record.
  KeyPair own_ = generate_keypair();
  HttpClientOptions options_;
  std::vector<testing::Sent> sent_;  // what the session's transport sent, in order
  std::optional<RoutingTable> table_;
  testing::CapturedLog log_;
};

TEST_F(SyncPeersTest, WithoutASessionNothingIsAsked) {
  // No session was put into the state, and that is checked first: the record in the folder is
  // complete, yet no request goes out.
  const auto result = run_coroutine([&]() -> Task<CommandResult> { co_return co_await sync_peers(state_); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, CommandResult(std::unexpected(std::string("Connection is not active!"))));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SyncPeersTest, AMissingRecordOrNetworkEndsTheCallBeforeAnyRequest) {
  // A way to spoil the record, the sentence the caller gets, and the context expected in the error
  // log.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string sentence;
    std::string error_log_context;  // empty: no entry
  };
  const std::vector<Case> cases{
      {"no_file", [this] { std::filesystem::remove(config_path()); }, "Configuration not found.", ""},
      {"no_network_name", [this] { save_config(server_->base_url(), std::nullopt); },
       "Not joined to a network.", ""},
      {"unreadable", [this] { testing::write_file(config_path(), "{broken"); }, kGeneric,
       "sync_peers (load config)"},
  };
  // Each arrange sets up the file completely, so a case does not depend on what the one before it
  // left. A session is running each time; without one the call would end earlier with another
  // sentence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with no log, so an entry from a previous case cannot satisfy or spoil the
    // check.
    std::filesystem::remove(dir_ / "error_log");
    c.arrange();
    const auto results = sync_over_session();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], CommandResult(std::unexpected(c.sentence)));
    if (c.error_log_context.empty()) {
      EXPECT_EQ(error_log(), "");
    } else {
      EXPECT_NE(error_log().find(c.error_log_context), std::string::npos) << error_log();
    }
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SyncPeersTest, WithoutATokenTheJoinIsSentThenTheSyncWithTheTokensItGave) {
  // The first call finds no access token and joins, which already yields the peers; the second
  // finds the tokens from that join and syncs. Hence one request of each kind for two calls.
  const auto results = sync_over_session(2);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) ASSERT_TRUE(result) << result.error();

  const auto joins = server_->requests_to("/networks/join");
  ASSERT_EQ(joins.size(), 1u);
  const json join_body = json::parse(joins[0]["body"].get<std::string>());
  EXPECT_EQ(join_body["networkName"], "testnet");
  EXPECT_EQ(join_body["passwordHash"], "testpass");
  EXPECT_EQ(join_body["publicKey"], own_key());
  EXPECT_EQ(join_body["publicEndpoint"], kOwnPublicEndpoint);
  EXPECT_EQ(join_body["deviceName"], "my-desk");
  // There is no token yet to put in the header.
  EXPECT_FALSE(joins[0]["headers"].contains("authorization"));

  const auto syncs = server_->requests_to("/networks/sync");
  ASSERT_EQ(syncs.size(), 1u);
  // Read after both calls. The scripted server is not involved here, and the sync did not replace
  // the token it was sent with.
  const std::string token = *copy_of(state_.access_token);
  EXPECT_EQ(syncs[0]["headers"]["authorization"], "Bearer " + token);
  const std::string body = syncs[0]["body"];
  EXPECT_TRUE(body.starts_with("{\"accessToken\":\"")) << body;
  // The parsed object sorts its keys, so the list below proves which fields are present but not
  // their order. The searches in the raw text check the order; position 1 is right behind the
  // opening brace.
  const json sync_body = json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sync_body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "deviceName", "privateEndpoint", "publicEndpoint", "publicKey"}));
  EXPECT_EQ(body.find("\"accessToken\""), 1u);
  EXPECT_LT(body.find("\"deviceName\""), body.find("\"privateEndpoint\""));
  EXPECT_LT(body.find("\"publicEndpoint\""), body.find("\"publicKey\""));

  // Alone in the network: only the self entry, last and only.
  ASSERT_EQ(results[1]->size(), 1u);
  // Parsing and dumping the expected text brings its keys into the same order as the entry's, so
  // the two strings can be compared.
  EXPECT_EQ((*results[1])[0].dump(),
            json::parse(R"({"connectionType":"Local","deviceName":"my-desk","endpoint":")" + std::string(kOwnPublicEndpoint) +
                        R"(","id":"self","isSelf":true,"publicKey":")" + own_key() +
                        R"(","status":"Connected","vpnIp":"10.77.0.2"})")
                .dump());
  // The call that joined logs the same line as the one that synced.
  EXPECT_EQ(api_lines(), (std::vector<std::string>{"[API] <-- POST sync_peers status=200 OK",
                                                   "[API] <-- POST sync_peers status=200 OK"}));
}

TEST_F(SyncPeersTest, AnExpiredTokenIsRefreshedOnceAndTheSyncRetried) {
  ASSERT_TRUE(sync_over_session()[0]);  // the join gives both tokens
  const std::string old_token = *copy_of(state_.access_token);
  // The server stops accepting the access token while state_ still holds it, which is how the next
  // sync comes to be answered with 401.
  server_->expire_tokens();
  // Drops the join's request, so the counts below cover the second call alone.
  server_->clear_log();

  const auto result = sync_over_session();
  ASSERT_TRUE(result[0]) << result[0].error();
  const auto refreshes = server_->requests_to("/networks/refresh-token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_FALSE(refreshes[0]["headers"].contains("authorization"));
  const std::string refresh_body = refreshes[0]["body"];
  EXPECT_TRUE(refresh_body.starts_with("{\"publicKey\":\"" + own_key() + "\",\"refreshToken\":\"")) << refresh_body;
  const auto syncs = server_->requests_to("/networks/sync");
  // The refused attempt and its retry; the retry must carry the new token, or it would be refused
  // as well.
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0]["status"], 401);
  EXPECT_NE(syncs[1]["headers"]["authorization"], "Bearer " + old_token);
  EXPECT_EQ(syncs[1]["status"], 200);
  const auto lines = api_lines();
  // Takes the last three lines because the log still holds the line of the first call.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"[API] Access token expired, attempting token refresh...",
                                      "[API] Token refreshed successfully. Retrying sync...",
                                      "[API] <-- POST sync_peers status=200 OK"}));
}

TEST_F(SyncPeersTest, ASecond401IsTheServersSentenceWithoutAnotherRefresh) {
  const std::string refused = R"({"statusCode":401,"message":"Unauthorized","error":"Unauthorized"})";
  // Setting tokens by hand skips the join and sends the call straight to the sync.
  replace(state_.access_token, std::string("stale"));
  replace(state_.refresh_token, std::string("kept"));
  // The last argument makes the refusal answer both the first attempt and the retry.
  server_->script("/networks/sync", 401, refused, 2);
  // No refreshToken in this answer: the stored one has to stay, as the last check of the test
  // confirms.
  server_->script("/networks/refresh-token", 200, R"({"accessToken":"fresh"})");

  const auto result = sync_over_session();
  EXPECT_EQ(result[0], CommandResult(std::unexpected(map_server_error(refused))));
  EXPECT_EQ(server_->requests_to("/networks/refresh-token").size(), 1u);
  const auto syncs = server_->requests_to("/networks/sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[1]["headers"]["authorization"], "Bearer fresh");
  EXPECT_EQ(copy_of(state_.access_token), "fresh");
  EXPECT_EQ(copy_of(state_.refresh_token), "kept");
}

TEST_F(SyncPeersTest, FailedAnswersGiveTheirSentenceAndErrorLogEntry) {
  // A server answer with the sentence for the caller and the text expected in the error log, where
  // an empty text means that nothing may be logged.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string sentence;
    std::string error_log_line;  // empty: no entry
  };
  const std::vector<Case> cases{
      {"server_error", 503, "down for a while", "A server error occurred. Please try again later.",
       "sync_peers (server error): Status: 503 Service Unavailable, Body: down for a while"},
      // A 10 KiB error page: the entry quotes its first 4 KiB and says how much it left out.
      {"server_error_page", 502, std::string(10240, 'x'), "A server error occurred. Please try again later.",
       "sync_peers (server error): Status: 502 Bad Gateway, Body: " + std::string(4096, 'x') +
           " [... 6144 more bytes]\n"},
      {"refusal", 404, R"({"message":"Network not found"})", map_server_error(R"({"message":"Network not found"})"), ""},
      {"not_json", 200, "<html>", kGeneric, "sync_peers (parse JSON)"},
      {"no_peers", 200, R"({"vpnIp":"10.77.0.2","accessToken":"kept-anyway"})", kGeneric,
       "sync_peers (missing peers): No peers field in server response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "error_log");
    // Without a token the call would join and never meet the scripted sync answer. It is set again
    // for each case, so no case relies on the one before.
    replace(state_.access_token, std::string("t"));
    server_->script("/networks/sync", c.status, c.body);
    const auto result = sync_over_session();
    EXPECT_EQ(result[0], CommandResult(std::unexpected(c.sentence)));
    if (c.error_log_line.empty()) {
      EXPECT_EQ(error_log(), "");
    } else {
      EXPECT_NE(error_log().find(c.error_log_line), std::string::npos) << error_log();
    }
  }
  // The last answer lacks its peers and is reported as a fault, yet its token was kept: tokens are
  // stored before the peers are looked at.
  EXPECT_EQ(copy_of(state_.access_token), "kept-anyway");
}

TEST_F(SyncPeersTest, AServerOutOfReachIsTheConnectSentence) {
  replace(state_.access_token, std::string("t"));
  // A token is set, so the request that fails to connect is the sync, as the log line below shows.
  server_->stop_listening();
  const auto result = sync_over_session();
  // Listening resumes before the first check, so that a failed assertion cannot leave the shared
  // server closed for later tests.
  server_->start_listening();
  EXPECT_EQ(result[0], CommandResult(std::unexpected(std::string(
                           "Unable to connect to the network server. Please check your internet connection or the "
                           "server address."))));
  const auto lines = api_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[API] <-- POST " + server_->base_url() + "/networks/sync (sync_peers) failed: "))
      << lines[0];
}

TEST_F(SyncPeersTest, PeersAreAddedUpdatedWithTheirIdAndRemovedAndPunched) {
  const std::string key_a = encode_base64(generate_keypair().public_key);
  const std::string key_b = encode_base64(generate_keypair().public_key);
  replace(state_.access_token, std::string("t"));
  // The two scripted answers are used in order, one per call. The second omits beta and moves
  // alpha to another endpoint and name, which covers removal and update together.
  server_->script("/networks/sync", 200,
                  answer({peer(key_a, "10.77.0.3", "198.51.100.5:40002", "alpha"),
                          peer(key_b, "10.77.0.4", "198.51.100.6:40003", "beta"),
                          peer("", "10.77.0.5", "198.51.100.7:40004", "keyless"),
                          peer("not base64!", "10.77.0.6", "198.51.100.8:40005", "garbled")}));
  server_->script("/networks/sync", 200, answer({peer(key_a, "10.77.0.3", "198.51.100.9:40009", "alpha-2")}));

  std::vector<RouteEntry> first_routes;
  // The table is read between the calls, as the second one removes a route.
  const auto results = sync_over_session(2, [&] { first_routes = table_->list_routes(); });
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << results[0].error();
  ASSERT_TRUE(results[1]) << results[1].error();

  // First answer: two routed peers (the keyless and the garbled one get none), then the self entry.
  ASSERT_EQ(first_routes.size(), 2u);
  const json& first = *results[0];
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2]["id"], "self");
  // Searched by address because the order of the routed peers is not fixed; the self entry alone
  // has a known place, at the end.
  const auto a_first = std::ranges::find(first, json("10.77.0.3"), [](const json& e) { return e["vpnIp"]; });
  ASSERT_NE(a_first, first.end());
  EXPECT_EQ((*a_first)["deviceName"], "alpha");
  EXPECT_EQ((*a_first)["endpoint"], "198.51.100.5:40002");
  EXPECT_EQ((*a_first)["publicKey"], key_a);
  EXPECT_NE(std::ranges::find(first, json("10.77.0.4"), [](const json& e) { return e["vpnIp"]; }), first.end());
  const std::string id_a = (*a_first)["id"];

  const json& second = *results[1];
  ASSERT_EQ(second.size(), 2u);
  // The peer is matched by its key, so it keeps its id although endpoint and name changed. A new
  // id would make it look like another device.
  EXPECT_EQ(second[0]["id"], id_a);
  EXPECT_EQ(second[0]["endpoint"], "198.51.100.9:40009");
  EXPECT_EQ(second[0]["deviceName"], "alpha-2");
  EXPECT_EQ(second[1]["isSelf"], true);
  // The second answer does not mention this address, so names from earlier answers are kept.
  EXPECT_EQ(copy_of(state_.peer_names).at("10.77.0.5"), "keyless");  // named, though not routed
  // The device's own name resolves too, although it has no route.
  EXPECT_EQ(table_->resolve_hostname("my-desk"), VpnIp::parse("10.77.0.2"));
  EXPECT_EQ(copy_of(state_.access_token), "new-access");
  EXPECT_EQ(copy_of(state_.refresh_token), "new-refresh");

  // Punches: the chosen endpoint, then the broadcast address on its port, per routed peer and call.
  std::vector<std::string> destinations;
  for (const auto& sent : sent_) {
    EXPECT_EQ(sent.bytes.size(), 93u);
    destinations.push_back(format_socket_address(sent.destination));
  }
  // Two punches for each routed peer: four from the first call with two peers, two from the second
  // with one.
  ASSERT_EQ(destinations.size(), 6u);
  std::vector<std::string> first_punches(destinations.begin(), destinations.begin() + 4);
  // Sorted because the order of the two peers is open; for the single peer of the second call the
  // order itself is checked, endpoint before broadcast.
  std::ranges::sort(first_punches);
  EXPECT_EQ(first_punches, (std::vector<std::string>{"198.51.100.5:40002", "198.51.100.6:40003",
                                                     "255.255.255.255:40002", "255.255.255.255:40003"}));
  EXPECT_EQ(std::vector<std::string>(destinations.begin() + 4, destinations.end()),
            (std::vector<std::string>{"198.51.100.9:40009", "255.255.255.255:40009"}));
  // The stored routes mirror the last answer, with the same id as in the table, so beta is gone
  // from the file as well.
  const auto stored_routes = stored().routes;
  ASSERT_EQ(stored_routes.size(), 1u);
  EXPECT_EQ(stored_routes[0].vpn_ip, *VpnIp::parse("10.77.0.3"));
  EXPECT_EQ(stored_routes[0].peer_id.to_string(), id_a);
}

TEST_F(SyncPeersTest, RoutesAreStoredWithoutLosingASettingChangedDuringTheRequest) {
  const std::string key_a = encode_base64(generate_keypair().public_key);
  replace(state_.access_token, std::string("t"));
  // The delay holds the sync open long enough for the other thread to change a setting in the
  // meantime.
  fixtures::ScriptedAnswer slow{.path = "/networks/sync",
                                .body = answer({peer(key_a, "10.77.0.3", "198.51.100.5:40002", "alpha")}),
                                .delay = std::chrono::milliseconds(700)};
  server_->script(slow);
  std::thread settings([&] {
    // Waits until the server has noted the sync request, so the setting is written after
    // sync_peers has read the record and before it stores the routes.
    if (server_->wait_for_entry([](const json& e) { return e.value("path", "") == "/networks/sync"; })) {
      EXPECT_TRUE(update_mtu(config_path(), 1280));
    }
  });
  const auto result = sync_over_session();
  // Joined before the first ASSERT, since returning from the test with a thread still joinable
  // would terminate the program.
  settings.join();
  ASSERT_TRUE(result[0]) << result[0].error();

  const NodeConfig record = stored();
  // The record had 1400 when the call began. Saving that earlier copy along with the new routes
  // would bring 1400 back, so the routes must go into the record as it stands when they are
  // stored.
  EXPECT_EQ(record.mtu, 1280);
  ASSERT_EQ(record.routes.size(), 1u);
  EXPECT_EQ(record.routes[0].vpn_ip, *VpnIp::parse("10.77.0.3"));
  EXPECT_EQ(encode_base64(record.routes[0].pub_key), key_a);
  EXPECT_EQ(record.routes[0].endpoint, parse_socket_address("198.51.100.5:40002"));
}

}  // namespace
}  // namespace vez
