// The stop routine: the session ended (pipeline cancelled, its UDP port and its adapter free at
// once), the cells reset or kept, the disconnect skipped when the stored configuration names no
// network and password, and, against the test network server, the disconnect request with its
// outcomes and its time limit.
#include "vez/runtime/stop_vpn_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "config_test_support.hpp"
#include "pipeline_fakes.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using test_support::run_coroutine;

// A UDP port that nothing uses at the moment.
std::uint16_t free_udp_port() {
  // Binding to port 0 makes the system choose an unused port. The probe closes on return, so the
  // number is free for the caller to bind but not reserved for it.
  asio::io_context context;
  asio::ip::udp::socket probe(context, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  return probe.local_endpoint().port();
}

// The stop routine's lines (the pipeline's loops log under targets of their own).
std::vector<std::string> messages(const testing::CapturedLog& log) {
  // The lines stay in log order, with level and target dropped, so a caller can compare the whole
  // sequence or count single messages.
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.target == "ostrel_vpn") out.push_back(line.message);
  }
  return out;
}

// Every test starts with all the cells filled and no session running. A test that needs a session
// puts one into state_.runtime itself, and one that needs a stored configuration calls
// save_config.
class StopTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    state_ = AppState::in_folder(dir_);
    // The values of the cells that a stop resets differ from what it leaves behind, so a missed
    // reset shows: 40001 must become 51820, and "Cone" and false must become empty.
    replace(state_.listen_port, std::uint16_t{40001});
    replace(state_.nat_type, std::string("Cone"));
    replace(state_.is_cgnat, false);
    replace(state_.public_endpoint, std::string("203.0.113.7:40001"));
    replace(state_.access_token, std::string("access"));
    replace(state_.refresh_token, std::string("refresh"));
    // The name map is edited in place under its own lock, where the cells above are replaced
    // whole.
    std::lock_guard names(state_.peer_names->lock);
    state_.peer_names->value["10.77.0.2"] = "desk";
  }

  void save_config(std::optional<std::string> network_name, std::optional<std::string> password,
                   std::string server_url = "http://127.0.0.2:9") {
    // The secret is plain text, not an encoded key. The disconnect request carries only the public
    // key, which is why that one comes from own_.
    NodeConfig config = new_node_config("secret", own_.public_key);
    config.signaling_server_url = std::move(server_url);
    config.network_name = std::move(network_name);
    config.network_password = std::move(password);
    // A fatal failure here returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(save_config_file(config_path(), config));
  }

  // Reset where the stop resets, kept where it keeps.
  void expect_cells_after_a_stop() const {
    // An empty runtime cell is expected whether or not a session ran before the stop.
    EXPECT_FALSE(state_.runtime->value.has_value());
    EXPECT_EQ(copy_of(state_.listen_port), 51820);
    EXPECT_FALSE(copy_of(state_.nat_type));
    // Empty is not the same as false: SetUp stores false, and a cell that still held it would fail
    // here.
    EXPECT_FALSE(copy_of(state_.is_cgnat));
    EXPECT_EQ(copy_of(state_.public_endpoint), "203.0.113.7:40001");
    EXPECT_EQ(copy_of(state_.peer_names).at("10.77.0.2"), "desk");
    EXPECT_EQ(copy_of(state_.access_token), "access");
    EXPECT_EQ(copy_of(state_.refresh_token), "refresh");
  }

  AppState state_;
  KeyPair own_ = generate_keypair();
  // The capture starts with the fixture and is not cleared between the rounds of a looping test,
  // so those tests note the line count before each stop and look from there.
  testing::CapturedLog log_;
};

TEST_F(StopTest, EndsTheSessionAndFreesItsPortAndAdapterAtOnce) {
  const std::uint16_t port = free_udp_port();
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto bound = co_await UdpTransport::bind(port);
    // The failure is recorded with EXPECT and followed by co_return, because the ASSERT macros use
    // a plain return, which a coroutine does not allow.
    EXPECT_TRUE(bound);
    if (!bound) co_return;
    std::shared_ptr<UdpTransport> transport = *bound;
    const KeyPair keys = generate_keypair();
    auto encryptor = std::make_shared<PacketEncryptor>(KeyStore(keys.secret, keys.public_key));
    auto tun = std::make_shared<testing::FakeTun>(context);
    tun->ignore_cancellation = false;  // as the adapter manager: a cancelled read ends at once
    EventLoopHandle handle = co_await start_event_loop(tun, transport, encryptor, std::make_shared<NoopPort>(), RoutingTable());
    // The token is copied out before the handle moves into the session, since the stop empties
    // that cell and the test still has to ask whether the pipeline was cancelled.
    const CancellationToken token = handle.cancel_token;
    {
      // The inner block releases the lock before the co_await below, as the stop has to empty this
      // same cell.
      std::lock_guard guard(state_.runtime->lock);
      state_.runtime->value.emplace(RunningSession{std::move(handle), encryptor, transport});
    }
    // The weak pointer watches the adapter without keeping it alive. The test's own reference has
    // to go on the next line, or expired() could not become true however well the stop worked.
    const std::weak_ptr<testing::FakeTun> adapter = tun;
    tun.reset();
    // A session task (relay registration, network change) still holds the transport.
    const std::shared_ptr<UdpTransport> held_by_a_task = transport;
    // held_by_a_task is now the test's one direct reference, and it outlives the stop. The
    // transport is therefore not destroyed, and its port can come free only if the stop closes the
    // socket itself.
    transport.reset();

    co_await stop_vpn_runtime(state_);

    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(adapter.expired()) << "the loops still hold the adapter after the stop";
    auto again = co_await UdpTransport::bind(port);
    EXPECT_TRUE(again) << "port " << port << " is still taken: " << again.error().display();
    // One byte is enough, and nobody needs to receive it: the check is that sending through the
    // old transport gives an error.
    const std::vector<std::uint8_t> datagram{1};
    const Endpoint somewhere = *parse_socket_address("127.0.0.2:9");
    auto send = co_await held_by_a_task->send_to(datagram, somewhere);
    EXPECT_FALSE(send) << "the stopped session's socket still sends";
  });
  ASSERT_TRUE(done);
  expect_cells_after_a_stop();
  const auto lines = messages(log_);
  EXPECT_EQ(std::ranges::count(lines, "Stopping VPN runtime..."), 1);
  // No configuration was saved, so the session ends without a disconnect request.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("Sending disconnect"); }), 0);
}

TEST_F(StopTest, WithoutANetworkAndPasswordNothingIsSentAndNothingLogged) {
  enum class Stored { nothing, name_only, password_only, unreadable_file };
  struct Case {
    const char* name;
    Stored stored;
  };
  const std::vector<Case> cases{
      {"no_configuration_file", Stored::nothing},
      {"network_name_without_password", Stored::name_only},
      {"password_without_network_name", Stored::password_only},
      {"unreadable_configuration_file", Stored::unreadable_file},
  };
  // All cases share one fixture. The cells a stop resets are filled again in each round, while the
  // kept ones are not and must survive all four stops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case stored, so that the first case and each later one start
    // without a file; removing a missing file is not an error.
    std::filesystem::remove(config_path());
    switch (c.stored) {
      case Stored::nothing: break;
      case Stored::name_only: save_config("office", std::nullopt); break;
      case Stored::password_only: save_config(std::nullopt, "pw"); break;
      case Stored::unreadable_file: testing::write_file(config_path(), "not a sealed configuration"); break;
    }
    replace(state_.nat_type, std::string("Symmetric"));
    replace(state_.is_cgnat, true);
    replace(state_.listen_port, std::uint16_t{40002});
    const auto file_before = testing::read_file(config_path());
    // Counts the lines of every target, not only those of the stop routine, so the check below
    // also catches a line logged while reading the unreadable file.
    const auto lines_before = log_.lines().size();

    ASSERT_TRUE(run_coroutine([&]() -> Task<void> { co_await stop_vpn_runtime(state_); }));

    expect_cells_after_a_stop();
    EXPECT_EQ(log_.lines().size(), lines_before) << "no session, no request: no log line";
    EXPECT_EQ(testing::read_file(config_path()), file_before) << "the stop only reads the configuration";
  }
}

TEST_F(StopTest, AServerThatCannotBeReachedIsLoggedAndTheStopCompletes) {
  save_config("office", "pw");  // the server address is a closed port
  ASSERT_TRUE(run_coroutine([&]() -> Task<void> { co_await stop_vpn_runtime(state_); }));
  expect_cells_after_a_stop();
  const auto lines = log_.lines();
  // Exactly two lines: with no session running, "Stopping VPN runtime..." is not logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message, "Sending disconnect event to signaling server at http://127.0.0.2:9/networks/disconnect...");
  EXPECT_EQ(lines[1].level, log::Level::Error);
  // Only the start is compared, because the rest is the text of the network error.
  EXPECT_TRUE(lines[1].message.starts_with("Failed to send disconnect event to signaling server: ")) << lines[1].message;
  for (const auto& line : lines) EXPECT_EQ(line.target, "ostrel_vpn");
}

// One server object serves the whole suite, and each test asks it for a fresh server in SetUp. The
// stored configuration then points at that server instead of the closed port.
class StopWithServerTest : public StopTest {
 protected:
  static void SetUpTestSuite() { suite_server_.start(); }
  static void TearDownTestSuite() { suite_server_.stop(); }

  void SetUp() override {
    StopTest::SetUp();
    server_ = suite_server_.fresh();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without checking it for null.
    ASSERT_TRUE(server_) << suite_server_.error();
    // The quotes in the password make the JSON escaping visible in the request body.
    server_->add_network("office", "pw \"1\"");
    // The device is a member, as after a join.
    server_->add_member("office", {{"publicKey", own_key()}, {"publicEndpoint", "203.0.113.7:40001"}});
    save_config("office", "pw \"1\"", server_->base_url());
  }

  fixtures::NetworkServer& server() { return *server_; }
  std::string own_key() const { return encode_base64(own_.public_key); }
  std::string disconnect_url() const { return server_->base_url() + "/networks/disconnect"; }

  static inline fixtures::SuiteNetworkServer suite_server_;
  fixtures::NetworkServer* server_ = nullptr;
};

TEST_F(StopWithServerTest, ARunningSessionIsStoppedAndTheServerToldInThreeSortedMembers) {
  ASSERT_TRUE(run_coroutine([&](asio::io_context& context) -> Task<void> {
    // Any port will do, as this test does not bind it again.
    auto bound = co_await UdpTransport::bind(0);
    EXPECT_TRUE(bound);
    if (!bound) co_return;
    auto encryptor = std::make_shared<PacketEncryptor>(KeyStore(own_.secret, own_.public_key));
    auto tun = std::make_shared<testing::FakeTun>(context);
    tun->ignore_cancellation = false;
    EventLoopHandle handle =
        co_await start_event_loop(tun, *bound, encryptor, std::make_shared<NoopPort>(), RoutingTable());
    {
      std::lock_guard guard(state_.runtime->lock);
      state_.runtime->value.emplace(RunningSession{std::move(handle), encryptor, *bound});
    }
    tun.reset();
    co_await stop_vpn_runtime(state_);
  }));
  expect_cells_after_a_stop();

  const auto requests = server().requests_to("/networks/disconnect");
  ASSERT_EQ(requests.size(), 1u);
  // The body is compared as text, which fixes both the order of the members (networkName,
  // passwordHash, publicKey) and the escaping: pw "1" has to arrive as pw \"1\".
  EXPECT_EQ(requests[0]["body"], "{\"networkName\":\"office\",\"passwordHash\":\"pw \\\"1\\\"\",\"publicKey\":\"" +
                                     own_key() + "\"}");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // The header is absent although SetUp stored an access token; the network name and password in
  // the body identify the request.
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_EQ(requests[0]["status"], 200);
  // The full list also fixes the order: the session's stop is logged before the request is
  // announced.
  EXPECT_EQ(messages(log_), (std::vector<std::string>{
                                "Stopping VPN runtime...",
                                "Sending disconnect event to signaling server at " + disconnect_url() + "...",
                                "Successfully sent disconnect event to signaling server.",
                            }));
}

TEST_F(StopWithServerTest, EachOutcomeOfTheDisconnectIsLoggedAndTheStopCompletes) {
  struct Case {
    const char* name;
    std::optional<int> status;  // none: the connection is dropped unanswered
    log::Level level;
    std::string outcome;  // the start of the last line
  };
  const std::vector<Case> cases{
      {"accepted", 204, log::Level::Info, "Successfully sent disconnect event to signaling server."},
      {"unauthorized", 401, log::Level::Warn, "Signaling server returned error on disconnect: 401 Unauthorized"},
      {"not_found", 404, log::Level::Warn, "Signaling server returned error on disconnect: 404 Not Found"},
      {"server_error", 500, log::Level::Warn,
       "Signaling server returned error on disconnect: 500 Internal Server Error"},
      {"unknown_status", 599, log::Level::Warn, "Signaling server returned error on disconnect: 599 <unknown status code>"},
      {"dropped", std::nullopt, log::Level::Error, "Failed to send disconnect event to signaling server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with a status gets a scripted answer; one without gets a dropped connection, which is
    // an Error where a refusing status is only a Warn.
    if (c.status) {
      server().script("/networks/disconnect", *c.status, R"({"message":"whatever"})");
    } else {
      server().script_drop("/networks/disconnect");
    }
    replace(state_.nat_type, std::string("Cone"));
    replace(state_.listen_port, std::uint16_t{40003});
    const auto before = log_.lines().size();

    // No session runs: the request goes out all the same.
    ASSERT_TRUE(run_coroutine([&]() -> Task<void> { co_await stop_vpn_runtime(state_); }));

    expect_cells_after_a_stop();
    const auto lines = log_.lines();
    // Two lines per round, the announcement and the outcome. In the second case, for example,
    // before is 2 and the new lines are at 2 and 3.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before].message, "Sending disconnect event to signaling server at " + disconnect_url() + "...");
    EXPECT_EQ(lines[before + 1].level, c.level);
    EXPECT_TRUE(lines[before + 1].message.starts_with(c.outcome)) << lines[before + 1].message;
    // With a status the line is known to its end, so it must match in full; the dropped connection
    // ends in an error text that is checked only up to its prefix.
    if (c.status) EXPECT_EQ(lines[before + 1].message, c.outcome);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "error_log"));
}

TEST_F(StopWithServerTest, AServerThatNeverAnswersIsGivenUpAfterTheTimeLimit) {
  // The server accepts the connection but stays silent, so the 300 ms for the whole request ends
  // the wait, not the 2 s for connecting.
  const HttpClientOptions short_limits{.limits = {.connect = std::chrono::seconds(2),
                                                  .whole = std::chrono::milliseconds(300)},
                                       .extra_ca_file = {}};
  // Both entry points must give up in the same way and leave the same cells and log lines.
  for (const bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "shutdown_on_exit" : "stop_vpn_runtime");
    server().script_hang("/networks/disconnect");
    replace(state_.is_cgnat, true);
    const auto before = log_.lines().size();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_coroutine([&]() -> Task<void> {
      if (at_exit) {
        co_await shutdown_on_exit(state_, short_limits);
      } else {
        co_await stop_vpn_runtime(state_, short_limits);
      }
    }));
    // The time is taken before the hanging request is released, so the release cannot count
    // towards it.
    const auto took = std::chrono::steady_clock::now() - started;
    server().release_hangs();
    // A wide bound: the request should end after about 300 ms, and the rest is slack for a slow
    // machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    expect_cells_after_a_stop();
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines.back().level, log::Level::Error);
    EXPECT_TRUE(lines.back().message.starts_with("Failed to send disconnect event to signaling server: "));
  }
  // The exit's own limit: about 5 s, whatever the server does.
  EXPECT_EQ(exit_http_options().limits.whole, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vez
