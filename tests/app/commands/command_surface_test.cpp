/*
 * Drives invoke_handler, which takes a command name and JSON arguments and replies through a
 * callback. Synchronous commands reply before it returns; asynchronous ones run coroutine bodies
 * on an io_context turned by the fixture's own thread, and the test waits on a future. Those
 * bodies are fakes, and the join and stop ones count their runs, so a test can tell a command
 * refused up front from one whose body ran.
 */
#include "vez/commands/command_surface.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_test_support.hpp"

namespace vez {
namespace {

using json = nlohmann::ordered_json;
using testing::ConfigFolderTest;
using namespace std::chrono_literals;

class CommandSurfaceTest : public ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    state_ = AppState::in_folder(dir_);
    // work_ already exists here, so run() does not return for lack of work before the first
    // command is posted.
    thread_ = std::thread([this] { context_.run(); });
    surface_.emplace(state_, context_.get_executor(), bodies());
  }
  // The work guard has to go first, or run() would never return and join() would wait forever. The
  // thread is joined before the base class tears down the folder, so no command is still running
  // by then.
  void TearDown() override {
    work_.reset();
    thread_.join();
    ConfigFolderTest::TearDown();
  }
  // A lambda coroutine reads its captures through the closure object, so these closures must
  // outlive any coroutine started from them. The parameters are taken by value and live in the
  // coroutine's own frame.
  AsyncCommandBodies bodies() {
    return {.join_network = [this](AppState, std::string network, std::string password) -> Task<CommandResult> {
              ++joins_;
              co_return json("joined " + network + " with " + password);
            },
            .sync_peers = [](AppState) -> Task<CommandResult> { co_return json::array(); },
            .stop_vpn_runtime = [this](AppState state) -> Task<void> {
              ++stops_;
              // Clearing the session under the runtime lock is what turns get_status back to false
              // in the stop test.
              std::lock_guard guard(state.runtime->lock);
              state.runtime->value.reset();
              co_return;
            }};
  }
  // The reply of one call; synchronous ones must have answered when invoke returns.
  std::optional<CommandResult> call_now(std::string_view name, const json& args = json::object()) {
    std::optional<CommandResult> result;
    // The callback writes to a local by reference, so this helper fits only commands that reply
    // before invoke_handler returns; others belong in call_later.
    EXPECT_TRUE(invoke_handler(*surface_, name, args, [&](CommandResult r) { result = std::move(r); }));
    return result;
  }
  // The callback shares ownership of the promise, so the reply has a valid target whichever thread
  // delivers it. A command must reply exactly once: a second set_value would throw.
  CommandResult call_later(std::string_view name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    EXPECT_TRUE(invoke_handler(*surface_, name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  AppState state_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
  std::optional<CommandSurface> surface_;
  // Atomic because the bodies count on the context's thread while the tests read on their own.
  std::atomic<int> joins_{0};
  std::atomic<int> stops_{0};
};

TEST_F(CommandSurfaceTest, RightAfterStartTheStateCommandsAnswerEmpty) {
  EXPECT_EQ(call_now("get_status"), json(false));
  EXPECT_EQ(call_now("get_public_endpoint"), json(nullptr));
  // Comparing the dumped text fixes the key order as well as the values.
  EXPECT_EQ(call_now("get_nat_info")->value().dump(), R"({"natType":null,"isCgnat":null})");
  EXPECT_EQ(nat_info_json(state_).dump(), R"({"natType":null,"isCgnat":null})");
  EXPECT_EQ(call_now("get_app_version"), json("1.0.28"));
  EXPECT_EQ(call_now("list_peers"), std::unexpected(std::string("Connection is not active!")));
}

TEST_F(CommandSurfaceTest, NatInfoShowsTheCells) {
  replace(state_.nat_type, std::optional<std::string>("Symmetric"));
  replace(state_.is_cgnat, std::optional<bool>(true));
  EXPECT_EQ(nat_info_json(state_).dump(), R"({"natType":"Symmetric","isCgnat":true})");
  // The surface was built from state_ before this write and still answers with the new value, so
  // its copy of the state must share these cells.
  replace(state_.public_endpoint, std::optional<std::string>("203.0.113.7:40000"));
  EXPECT_EQ(call_now("get_public_endpoint"), json("203.0.113.7:40000"));
}

TEST_F(CommandSurfaceTest, SettingsRoundTripThroughTheirCommands) {
  EXPECT_EQ(call_now("update_mtu", {{"mtu", 1400}}), json("Saved packet size setting"));
  EXPECT_EQ(call_now("get_mtu"), json(1400));
  EXPECT_EQ(call_now("update_udp_relay_server", {{"server", nullptr}}), json("Saved relay server"));
  EXPECT_EQ(call_now("get_udp_relay_server"), json(nullptr));
  // Leaving out `server` is accepted just like an explicit null, unlike `mtu`, whose absence is
  // refused.
  EXPECT_EQ(call_now("update_udp_relay_server", json::object()), json("Saved relay server"));
  EXPECT_EQ(call_now("update_device_name", {{"name", "desk"}}), json("Saved device name"));
  EXPECT_EQ(call_now("get_my_device_name"), json("desk"));
  EXPECT_EQ(call_now("update_auto_connect_setting", {{"enable", true}}), json("Auto-connect enabled"));
  EXPECT_EQ(call_now("get_auto_connect_setting"), json(true));
  const auto config = call_now("load_config");
  // The optional tells whether a reply came at all, the expected inside it whether that reply was
  // a success.
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((**config)["mtu"], 1400);
  EXPECT_FALSE((**config).contains("private_key_base64"));
  EXPECT_EQ((**config).begin().key(), "public_key");  // the record's own order
}

// Each refusal names the key and the command, and the body does not run.
TEST_F(CommandSurfaceTest, ArgumentRefusalsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    json args;
    const char* refusal;
  };
  // 65536 and -1 lie one step outside the accepted range on either side. A key that is present but
  // null is refused for its type, as with `url`, while an absent key gets the "missing required
  // key" wording.
  const std::vector<Case> cases{
      {"update_mtu", {{"mtu", 65536}}, "invalid args `mtu` for command `update_mtu`: expected a whole number from 0 to 65535, got 65536"},
      {"update_mtu", {{"mtu", -1}}, "invalid args `mtu` for command `update_mtu`: expected a whole number from 0 to 65535, got -1"},
      {"update_mtu", {{"mtu", "1400"}}, "invalid args `mtu` for command `update_mtu`: expected a whole number from 0 to 65535, got \"1400\""},
      {"update_mtu", {{"mtu", 1400.5}}, "invalid args `mtu` for command `update_mtu`: expected a whole number from 0 to 65535, got 1400.5"},
      {"update_mtu", json::object(), "invalid args `mtu` for command `update_mtu`: command update_mtu missing required key mtu"},
      {"update_auto_start_setting", {{"enable", "yes"}}, "invalid args `enable` for command `update_auto_start_setting`: expected a boolean, got \"yes\""},
      {"update_signaling_url", {{"url", nullptr}}, "invalid args `url` for command `update_signaling_url`: expected a string, got null"},
      {"update_udp_relay_server", {{"server", 5}}, "invalid args `server` for command `update_udp_relay_server`: expected a string or null, got 5"},
      {"add_peer", {{"publicKey", "k"}, {"endpoint", "e"}}, "invalid args `vpnIp` for command `add_peer`: command add_peer missing required key vpnIp"},
  };
  // Stores a known value first, so that reading 1300 after the loop proves no refused update was
  // saved.
  ASSERT_TRUE(call_now("update_mtu", {{"mtu", 1300}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    EXPECT_EQ(call_now(c.command, c.args), std::unexpected(std::string(c.refusal)));
  }
  EXPECT_EQ(call_now("get_mtu"), json(1300));
}

// Names match exactly: a change of case or a trailing space makes invoke_handler return false
// without calling the callback, so the caller may still answer the command itself.
TEST_F(CommandSurfaceTest, UnknownNamesAreLeftToTheShell) {
  bool replied = false;
  EXPECT_FALSE(invoke_handler(*surface_, "Get_Status", json::object(), [&](CommandResult) { replied = true; }));
  EXPECT_FALSE(invoke_handler(*surface_, "get_status ", json::object(), [&](CommandResult) { replied = true; }));
  EXPECT_FALSE(replied);
}

TEST_F(CommandSurfaceTest, AsynchronousCommandsReplyFromTheRuntime) {
  EXPECT_EQ(call_later("join_network", {{"networkName", "lab"}, {"password", "pw"}}), json("joined lab with pw"));
  EXPECT_EQ(call_later("join_network", {{"password", "pw"}}),
            std::unexpected(std::string(
                "invalid args `networkName` for command `join_network`: command join_network missing required key networkName")));
  // Two joins were called but only one counted: the call without `networkName` was refused before
  // its body started.
  EXPECT_EQ(joins_, 1);
  EXPECT_EQ(call_later("sync_peers"), json::array());
}

TEST_F(CommandSurfaceTest, StopWithoutASessionTouchesNothing) {
  EXPECT_EQ(call_later("stop_vpn"), std::unexpected(std::string("Connection is not active!")));
  EXPECT_EQ(stops_, 0);
  {
    // The inner scope releases the lock before the commands below run. The stop body takes the
    // same lock on the context's thread, so holding it here while waiting for the reply would
    // block both.
    std::lock_guard guard(state_.runtime->lock);
    state_.runtime->value.emplace(RunningSession{
        EventLoopHandle(CancellationToken(), RetainedPorts{}, RetainedDevice{}, RoutingTable(), nullptr, nullptr),
        nullptr});
  }
  EXPECT_EQ(call_now("get_status"), json(true));
  EXPECT_EQ(call_later("stop_vpn"), json("Disconnected successfully"));
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(call_now("get_status"), json(false));
}

}  // namespace
}  // namespace vez
