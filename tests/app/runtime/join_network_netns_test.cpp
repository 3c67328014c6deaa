// Joining a network end to end in a network namespace of the test's own: the test network server
// and a scripted STUN server on the namespace's loopback, a real TUN adapter and the real UDP
// socket. (A veth pair with both ends inside stands in for a network card, with the default route
// on it.)
#include "vez/runtime/join_network.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "config_test_support.hpp"
#include "signaling_test_support.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/commands/settings_commands.hpp"
#include "vez/base/base64.hpp"
#include "vez/commands/sync_peers.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/logging/log.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using test_support::run_coroutine;
using testing::FakeStunServer;

constexpr const char* kServerAddress = "10.201.0.1";
constexpr const char* kInternalSentence =
    "An unexpected internal error occurred. Please refer to the log file for details.";

class JoinNetworkNetnsTest : public test_support::NetnsTest {
 public:
  bool needs_tun() const override { return true; }

  void SetUp() override {
    test_support::NetnsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"addr", "add", std::string(kServerAddress) + "/32", "dev", "lo"},
             {"link", "add", "vz0", "type", "veth", "peer", "name", "vz0p"},
             {"link", "set", "vz0p", "up"},
             {"addr", "add", "192.0.2.10/24", "dev", "vz0"},
             {"link", "set", "vz0", "up"},
             {"route", "add", "default", "via", "192.0.2.1", "dev", "vz0"}}) {
      ASSERT_TRUE(ns().ip_ok(args));
    }
    fixtures::NetworkServer::Options server_options;
    server_options.address = kServerAddress;
    server_options.netns = ns().name();
    auto started = fixtures::NetworkServer::start(server_options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    server_->add_network("testnet", "testpass");
    folder_ = testing::make_temp_dir();
    ASSERT_FALSE(folder_.empty());
    state_ = AppState::in_folder(folder_);
  }

  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    test_support::NetnsTest::TearDown();
  }

  // A stored identity that names the test server and switches the relay off.
  void store_config() {
    const KeyPair keys = generate_keypair();
    NodeConfig config = new_node_config(encode_base64(keys.secret), keys.public_key);
    config.signaling_server_url = server_->base_url();
    config.udp_relay_server = "disabled";
    ASSERT_TRUE(save_config_file(state_.config_path, config));
  }

  JoinOptions options(const FakeStunServer& stun) const {
    JoinOptions join;
    join.stun_servers = testing::stun_servers_at(stun.endpoint());
    join.http = HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}};
    join.driver_library = VEZ_WINTUN_DRIVER_PATH;
    return join;
  }

  std::string error_log() const { return testing::read_file(folder_ / "error_log"); }

  // Runs `body` inside the namespace beside a scripted STUN server, with the join's options for it.
  void with_stun(const std::function<Task<void>(JoinOptions)>& body) {
    ns().run([&] {
      const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
        auto stun = FakeStunServer::start(context.get_executor(), kServerAddress,
                                          FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
        testing::StopOnExit stop_stun{{stun}};
        co_await body(options(*stun));
      });
      EXPECT_TRUE(done);
    });
  }

  bool session_stored() const {
    std::lock_guard guard(state_.runtime->lock);
    return state_.runtime->value.has_value();
  }

  std::unique_ptr<fixtures::NetworkServer> server_;
  std::filesystem::path folder_;
  AppState state_;
};

// The VPN address of a success text "Connected to network {} (Network IP: {})".
std::string vpn_ip_of(const std::string& answer) {
  const auto start = answer.find("(Network IP: ");
  if (start == std::string::npos) return {};
  const auto begin = start + std::string_view("(Network IP: ").size();
  return answer.substr(begin, answer.size() - begin - 1);
}

// An address is set on an interface of this namespace when a socket can be bound to it.
bool address_is_assigned(const std::string& address) {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  if (error) return false;
  socket.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4(address, error), 0), error);
  return !error;
}

TEST_F(JoinNetworkNetnsTest, JoinsRefusesASecondJoinAndJoinsAgainOnTheSamePortAfterAStop) {
  store_config();
  ns().run([&] {
    const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      auto stun = FakeStunServer::start(context.get_executor(), kServerAddress,
                                        FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
      testing::StopOnExit stop_stun{{stun}};

      auto joined = co_await join_network(state_, "testnet", "testpass", options(*stun));
      EXPECT_TRUE(joined) << joined.error();
      if (!joined) co_return;
      const std::string vpn_ip = vpn_ip_of(*joined);
      EXPECT_EQ(*joined, "Connected to network testnet (Network IP: " + vpn_ip + ")");
      EXPECT_TRUE(address_is_assigned(vpn_ip)) << vpn_ip << " is not on the adapter";
      EXPECT_TRUE(session_stored());
      EXPECT_EQ(copy_of(state_.listen_port), kDefaultListenPort);
      EXPECT_EQ(copy_of(state_.public_endpoint), "198.51.100.20:50000");
      auto saved = load_config_file(state_.config_path);
      EXPECT_TRUE(saved && *saved);
      if (saved && *saved) {
        EXPECT_EQ((*saved)->network_name, "testnet");
        EXPECT_EQ((*saved)->network_password, "testpass");
        EXPECT_EQ((*saved)->device_name, std::nullopt);
      }

      auto second = co_await join_network(state_, "testnet", "testpass", options(*stun));
      EXPECT_EQ(second, std::unexpected(std::string("Connection is already active!")));

      co_await stop_vpn_runtime(state_, HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}});
      EXPECT_FALSE(session_stored());
      auto again = co_await join_network(state_, "testnet", "testpass", options(*stun));
      EXPECT_TRUE(again) << again.error();
      EXPECT_EQ(copy_of(state_.listen_port), kDefaultListenPort);
      co_await stop_vpn_runtime(state_, HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}});
    });
    EXPECT_TRUE(done);
  });
}

// Counts the adapter's close, which it makes slow: the line "Closed adapter ..." is held back a
// moment first, on whichever thread closes the adapter.
class SlowAdapterCloseSink final : public log::Sink {
 public:
  void write(log::Level, std::string_view, std::string_view message) override {
    if (!message.starts_with("Closed adapter")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closed_.fetch_add(1);
  }
  int closed() const { return closed_.load(); }

 private:
  std::atomic<int> closed_{0};
};

// A stop that came back while a loop's thread was still closing the adapter let a process end
// under that close (a crash at exit), and a new join meet the old adapter's name.
TEST_F(JoinNetworkNetnsTest, AStopReturnsOnlyOnceTheAdapterIsClosed) {
  store_config();
  auto sink = std::make_shared<SlowAdapterCloseSink>();
  log::set_sink(sink);
  struct RestoreSink {
    ~RestoreSink() { log::set_sink(nullptr); }
  } restore;
  ns().run([&] {
    const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      auto stun = FakeStunServer::start(context.get_executor(), kServerAddress,
                                        FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
      testing::StopOnExit stop_stun{{stun}};
      for (int round = 1; round <= 2; ++round) {
        auto joined = co_await join_network(state_, "testnet", "testpass", options(*stun));
        EXPECT_TRUE(joined) << joined.error();
        if (!joined) co_return;
        co_await stop_vpn_runtime(state_, HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}});
        EXPECT_EQ(sink->closed(), round) << "the stop came back before the adapter was closed";
      }
    });
    EXPECT_TRUE(done);
  });
}

TEST_F(JoinNetworkNetnsTest, SettingsChangedWhileTheJoinWaitsForTheServerSurviveTheJoin) {
  store_config();
  const KeyPair peer = generate_keypair();
  const nlohmann::json answer = {
      {"vpnIp", "10.77.0.2"},
      {"accessToken", "at"},
      {"refreshToken", "rt"},
      {"peers", nlohmann::json::array({{{"publicKey", encode_base64(peer.public_key)},
                                        {"vpnIp", "10.77.0.3"},
                                        {"publicEndpoint", "198.51.100.9:40009"},
                                        {"privateEndpoint", "10.1.0.9:51820"},
                                        {"deviceName", "desk"}}})}};
  server_->script(fixtures::ScriptedAnswer{
      .path = "/networks/join", .body = answer.dump(), .delay = std::chrono::milliseconds(700)});
  // The settings page stays editable during "Connecting to network...": three settings change
  // through their commands while the server keeps the join waiting.
  std::thread settings([&] {
    if (!server_->wait_for_entry([](const nlohmann::json& e) { return e.value("path", "") == "/networks/join"; })) {
      ADD_FAILURE() << "no join reached the server";
      return;
    }
    EXPECT_TRUE(update_mtu(state_.config_path, 1280));
    EXPECT_TRUE(update_device_name(state_.config_path, "renamed"));
    EXPECT_TRUE(update_auto_connect_setting(state_.config_path, true));
  });
  ns().run([&] {
    const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      auto stun = FakeStunServer::start(context.get_executor(), kServerAddress,
                                        FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
      testing::StopOnExit stop_stun{{stun}};
      auto joined = co_await join_network(state_, "testnet", "testpass", options(*stun));
      EXPECT_EQ(joined, "Connected to network testnet (Network IP: 10.77.0.2)");
      co_await stop_vpn_runtime(state_, HttpClientOptions{.limits = testing::kTestLimits, .extra_ca_file = {}});
    });
    EXPECT_TRUE(done);
  });
  settings.join();

  const auto saved = load_config_file(state_.config_path);
  ASSERT_TRUE(saved && *saved);
  const NodeConfig& record = **saved;
  EXPECT_EQ(record.mtu, 1280);
  EXPECT_EQ(record.device_name, "renamed");
  EXPECT_TRUE(record.auto_connect);
  EXPECT_EQ(record.udp_relay_server, "disabled");
  EXPECT_EQ(record.network_name, "testnet");
  EXPECT_EQ(record.network_password, "testpass");
  ASSERT_EQ(record.routes.size(), 1u);
  EXPECT_EQ(record.routes[0].vpn_ip, *VpnIp::parse("10.77.0.3"));
  EXPECT_EQ(record.routes[0].pub_key, peer.public_key);
}

// SIGNALING_SERVER_URL names a second server while the stored address names the first: the join
// goes to the second, and the record then names it, so that the sync and the stop speak to the
// server the session joined. A stored address changed while the join ran stays as changed; a key
// pair changed meanwhile fails the join, which leaves the network and writes nothing.
TEST_F(JoinNetworkNetnsTest, TheRecordNamesTheServerTheJoinUsedUnlessTheStoredOneChangedMeanwhile) {
  constexpr const char* kSecondAddress = "10.201.0.2";
  ASSERT_TRUE(ns().ip_ok({"addr", "add", std::string(kSecondAddress) + "/32", "dev", "lo"}));
  fixtures::NetworkServer::Options second_options;
  second_options.address = kSecondAddress;
  second_options.netns = ns().name();
  auto started = fixtures::NetworkServer::start(second_options);
  ASSERT_TRUE(started) << started.error();
  fixtures::NetworkServer& second = **started;
  second.add_network("testnet", "testpass");
  const testing::ScopedEnv override("SIGNALING_SERVER_URL", second.base_url().c_str());
  const HttpClientOptions http{.limits = testing::kTestLimits, .extra_ca_file = {}};
  const auto requests_to = [](fixtures::NetworkServer& server, const char* path) {
    return server.requests_to(path).size();
  };
  // A join answer that the second server holds back a moment, so that something can change meanwhile.
  const auto answer_late = [&] {
    second.script(fixtures::ScriptedAnswer{.path = "/networks/join",
                                           .body = R"({"vpnIp":"10.77.0.2","accessToken":"at","refreshToken":"rt"})",
                                           .delay = std::chrono::milliseconds(700)});
  };
  // A new folder with the stored record, and the second server's join answer held back.
  const auto start_over = [&] {
    second.reset();
    second.add_network("testnet", "testpass");
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    state_ = AppState::in_folder(folder_);
    store_config();
    answer_late();
  };
  const auto when_the_join_arrives = [&](std::function<void()> change) {
    return std::thread([&second, change = std::move(change)] {
      if (!second.wait_for_entry([](const nlohmann::json& e) { return e.value("path", "") == "/networks/join"; })) {
        ADD_FAILURE() << "no join reached the second server";
        return;
      }
      change();
    });
  };

  // The override joined: the record names it, the sync and the stop go there.
  store_config();
  with_stun([&](JoinOptions join) -> Task<void> {
    auto joined = co_await join_network(state_, "testnet", "testpass", join);
    EXPECT_TRUE(joined) << joined.error();
    if (!joined) co_return;
    const auto saved = load_config_file(state_.config_path);
    EXPECT_TRUE(saved && *saved && (*saved)->signaling_server_url == second.base_url());
    const CommandResult synced = co_await sync_peers(state_, http);
    EXPECT_TRUE(synced) << synced.error();
    co_await stop_vpn_runtime(state_, http);
  });
  // The join, and the session's WebSocket catching up with the member list through a join request
  // of its own when it connected before the stop.
  EXPECT_GE(requests_to(second, "/networks/join"), 1u);
  EXPECT_LE(requests_to(second, "/networks/join"), 2u);
  EXPECT_EQ(requests_to(second, "/networks/sync"), 1u);
  EXPECT_EQ(requests_to(second, "/networks/disconnect"), 1u);
  EXPECT_EQ(server_->requests().size(), 0u) << server_->requests().dump();

  // The stored address changed while the join waited for the server: the change stays.
  start_over();
  const std::string changed = "http://changed.invalid:8080";
  std::thread change_address =
      when_the_join_arrives([&] { EXPECT_TRUE(update_signaling_url(state_.config_path, changed)); });
  with_stun([&](JoinOptions join) -> Task<void> {
    auto joined = co_await join_network(state_, "testnet", "testpass", join);
    EXPECT_EQ(joined, "Connected to network testnet (Network IP: 10.77.0.2)");
    co_await stop_vpn_runtime(state_, http);
  });
  change_address.join();
  {
    const auto saved = load_config_file(state_.config_path);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->signaling_server_url, changed);
    EXPECT_EQ((*saved)->network_name, "testnet");
  }

  // The key pair changed while the join waited: no network under a key the server never saw.
  start_over();
  const KeyPair other = generate_keypair();
  std::thread change_keys = when_the_join_arrives([&] {
    with_config_lock([&] {
      auto stored = load_config_file(state_.config_path);
      ASSERT_TRUE(stored && *stored);
      NodeConfig record = **stored;
      record.private_key_base64 = encode_base64(other.secret);
      record.public_key = other.public_key;
      ASSERT_TRUE(save_config_file(state_.config_path, record));
    });
  });
  with_stun([&](JoinOptions join) -> Task<void> {
    auto joined = co_await join_network(state_, "testnet", "testpass", join);
    EXPECT_EQ(joined, std::unexpected(std::string(kInternalSentence)));
    EXPECT_FALSE(session_stored());
  });
  change_keys.join();
  EXPECT_EQ(requests_to(second, "/networks/disconnect"), 1u) << "the join left the network it had joined";
  EXPECT_NE(error_log().find("join_network (identity changed)"), std::string::npos) << error_log();
  const auto saved = load_config_file(state_.config_path);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->public_key, other.public_key);
  EXPECT_EQ((*saved)->network_name, std::nullopt);
}

TEST_F(JoinNetworkNetnsTest, FailuresAnswerTheirSentenceLogTheirContextAndStoreNoSession) {
  struct Case {
    const char* name;
    std::function<void(JoinNetworkNetnsTest&, JoinOptions&)> arrange;
    std::string password;
    std::string answer_prefix;
    std::string error_log_entry;  // empty: none expected
    bool public_endpoint_set;
    bool tokens_set;
  };
  const std::array<Case, 4> cases{{
      {"UnreadableStoredFile",
       [](JoinNetworkNetnsTest& t, JoinOptions&) {
         std::ofstream(t.state_.config_path) << "not a configuration";
       },
       "testpass", "Failed to receive packet: ", "", false, false},
      {"ShortStoredSecret",
       [](JoinNetworkNetnsTest& t, JoinOptions&) {
         const KeyPair keys = generate_keypair();
         NodeConfig config = new_node_config(encode_base64(std::vector<std::uint8_t>(31, 7)), keys.public_key);
         config.signaling_server_url = t.server_->base_url();
         ASSERT_TRUE(save_config_file(t.state_.config_path, config));
       },
       "testpass", kInternalSentence, "join_network (private key length): Decoded key too short", false, false},
      {"RefusedJoin", [](JoinNetworkNetnsTest& t, JoinOptions&) { t.store_config(); }, "wrong password",
       "Incorrect password. Please verify your credentials and try again.", "",
       true, false},
      {"FailingAdapter",
       [](JoinNetworkNetnsTest& t, JoinOptions& join) {
         t.store_config();
         join.driver_library = "/nonexistent/libwintun.so";
       },
       "testpass", std::string(kCreateAdapterFailedSentence), "join_network (create adapter)", true, true},
  }};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    state_ = AppState::in_folder(folder_);
    ns().run([&] {
      const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
        auto stun = FakeStunServer::start(context.get_executor(), kServerAddress,
                                          FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
        testing::StopOnExit stop_stun{{stun}};
        JoinOptions join = options(*stun);
        row.arrange(*this, join);
        const std::string before = testing::read_file(state_.config_path);
        auto answer = co_await join_network(state_, "testnet", row.password, join);
        EXPECT_FALSE(answer);
        if (answer) co_return;
        EXPECT_TRUE(answer.error().starts_with(row.answer_prefix)) << answer.error();
        EXPECT_FALSE(answer.error().empty());
        if (row.error_log_entry.empty()) {
          EXPECT_EQ(error_log().find("join_network ("), std::string::npos) << error_log();
        } else {
          EXPECT_NE(error_log().find(row.error_log_entry), std::string::npos) << error_log();
        }
        EXPECT_FALSE(session_stored());
        EXPECT_EQ(copy_of(state_.public_endpoint).has_value(), row.public_endpoint_set);
        EXPECT_EQ(copy_of(state_.access_token).has_value(), row.tokens_set);
        EXPECT_EQ(testing::read_file(state_.config_path), before) << "the stored file changed";
        EXPECT_FALSE(copy_of(state_.join_in_progress));
      });
      EXPECT_TRUE(done);
    });
  }
}

}  // namespace
}  // namespace vez
