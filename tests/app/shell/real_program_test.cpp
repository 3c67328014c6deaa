// The program itself, vizara-vez, as a user starts it on a bare X server with a home of its own:
// shown, or hidden in the tray with "--minimized"; its app data folder made with the configuration
// and log files in it (and what killed saves left there removed); and ended from the tray's "Quit"
// or by a console signal with exit code 0 after the real stop routine has told the network server
// (the test network server on 127.0.0.2) that it leaves, its last line out in the log file and on
// standard output.
#include "support/desktop_test_environment.hpp"
#include "support/shell_process.hpp"
#include "support/x11_desktop.hpp"
#include "support/xembed_tray_host.hpp"
#include "../services/log_text.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "vez/config/config_json.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/context/app_context.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/shell/app_files.hpp"

namespace vez::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMainWindow = "main";
constexpr const char* kBackgroundLine = "Application launched in background (minimized to system tray).";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no X display (DISPLAY is not set)";
    ASSERT_FALSE(home_.path().empty());
    ASSERT_TRUE(x_.ok());
    const auto context = generate_app_context();
    ASSERT_TRUE(context) << context.error();
    folder_ = home_.path() / "data" / context->identifier;
  }

  std::unique_ptr<ShellProcess> start(const std::vector<std::string>& switches) {
    std::vector<std::string> argv = {VEZ_TEST_PROGRAM};
    argv.insert(argv.end(), switches.begin(), switches.end());
    std::filesystem::create_directories(home_.path() / "runtime");
    std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
    auto process = std::make_unique<ShellProcess>(argv, desktop_test_variables(home_.path()));
    EXPECT_TRUE(process->started()) << process->output();
    return process;
  }

  // A stored network on the test server, as plain JSON (the program seals it when it first loads
  // it), so that the stop routine tells the server it leaves. The node's public key.
  std::vector<std::uint8_t> store_network(const fixtures::NetworkServer& server) {
    const KeyPair keys = generate_keypair();
    NodeConfig config = new_node_config(encode_base64(keys.secret), keys.public_key);
    config.network_name = "testnet";
    config.network_password = "testpass";
    config.signaling_server_url = server.base_url();
    const auto json = write_config_json(config);
    EXPECT_TRUE(json) << json.error();
    std::filesystem::create_directories(folder_);
    std::ofstream out(config_file(), std::ios::binary);
    out << json.value_or("");
    return keys.public_key;
  }

  // A run of its own: the app data folder made anew, the server reset, and a stored network of
  // which this node is a member (so that the server answers the disconnect with success).
  void store_membership(fixtures::NetworkServer& server) {
    std::filesystem::remove_all(folder_);
    server.reset();
    const std::vector<std::uint8_t> public_key = store_network(server);
    server.add_member("testnet", {{"publicKey", encode_base64(public_key)}, {"publicEndpoint", "198.51.100.4:1"}});
  }

  // Starts the program hidden in the tray with a stored network and waits until its start is done:
  // the plain file sealed, the window built, the log file in use.
  std::unique_ptr<ShellProcess> start_with_network(XEmbedTrayHost& tray) {
    auto process = start({"--minimized"});
    EXPECT_TRUE(tray.wait_for_icon(20s)) << process->output();
    EXPECT_TRUE(wait_for([&] { return read_file(config_file()).find("testnet") == std::string::npos; }, 30s))
        << process->output();
    EXPECT_TRUE(wait_for([&] { return log().find(kBackgroundLine) != std::string::npos; }, 10s)) << log();
    return process;
  }

  bool window_viewable(const ShellProcess& process) {
    auto window = x_.find_window(process.pid(), kMainWindow);
    return window && window->viewable && window->title == "VIZARA VEZ";
  }

  std::filesystem::path config_file() const { return folder_ / "vizara-vez-config.json"; }
  std::filesystem::path log_file() const { return folder_ / kLogFileName; }
  std::string log() const { return read_file(log_file()); }

  // Opens the tray icon's menu and picks its n-th entry (1: "Show VIZARA VEZ", 2: "Quit"). The icon
  // is looked up for every click: GTK may dock a new icon window in place of the first one while
  // the program starts, and a click on the one that went opens nothing.
  void pick_from_tray_menu(XEmbedTrayHost& tray, int entry) {
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
      const auto icon = tray.wait_for_icon(5s);
      if (!icon) continue;
      const auto facts = x_.facts(*icon);
      x_.click(facts.x + facts.width / 2, facts.y + facts.height / 2, kRightButton);
      opened = wait_for([&] { return x_.find_popup_menu().has_value(); }, 2s);
    }
    ASSERT_TRUE(opened) << "no menu after a right click on the tray icon";
    for (int i = 0; i < entry; ++i) x_.press_key("Down");
    x_.press_key("Return");
  }

  TestHome home_;
  XDesktop x_;
  std::filesystem::path folder_;
};

struct StartCase {
  const char* name;
  std::vector<std::string> switches;
  bool shown;
};

class RealProgramStart : public RealProgram, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RealProgramStart, MakesItsAppDataFolderAndShowsTheWindowUnlessMinimized) {
  // What a save and a trim that were killed half-way left behind, the sealed record among it.
  const std::filesystem::path stale_config = folder_ / ".vizara-vez-config.json.tmp-K1lled";
  const std::filesystem::path stale_log = folder_ / ".vizara-vez.log.tmp-K1lled";
  const std::filesystem::path stale_error_log = folder_ / ".error_log.tmp-K1lled";
  std::filesystem::create_directories(folder_);
  std::ofstream(stale_config) << "sealed record";
  std::ofstream(stale_log) << "log lines";
  std::ofstream(stale_error_log) << "error lines";

  XEmbedTrayHost tray;
  ASSERT_TRUE(tray.ok()) << "another system tray owns the selection";
  auto process = start(GetParam().switches);
  ASSERT_TRUE(tray.wait_for_icon(20s)) << "the tray icon never docked\n" << process->output();

  ASSERT_TRUE(wait_for([&] { return std::filesystem::is_regular_file(log_file()); }, 30s))
      << "no log file in " << folder_ << "\n" << process->output();
  EXPECT_FALSE(std::filesystem::exists(stale_config)) << "left from a killed save";
  EXPECT_FALSE(std::filesystem::exists(stale_log)) << "left from a killed trim";
  EXPECT_FALSE(std::filesystem::exists(stale_error_log)) << "left from a killed trim of the error log";
  if (VEZ_TEST_WEB_UI) {
    // The page's first load of the settings makes the configuration file (the placeholder page
    // of a build without the web UI asks for nothing).
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(config_file()); }, 30s))
        << "no configuration file in " << folder_ << "\n" << process->output();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(window_viewable(*process), GetParam().shown);
  EXPECT_EQ(log().find(kBackgroundLine) != std::string::npos, !GetParam().shown) << log();
  // The file is sealed: the secret key is not readable in it.
  EXPECT_EQ(read_file(config_file()).find("private_key_base64"), std::string::npos);
  EXPECT_FALSE(process->wait_for_exit(0ms)) << process->output();
}

INSTANTIATE_TEST_SUITE_P(Switches, RealProgramStart,
                         ::testing::Values(StartCase{"Shown", {}, true},
                                           StartCase{"Minimized", {"--minimized"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealProgram, TheTraysQuitRunsTheStopRoutineAndExitsWithZero) {
  auto server = fixtures::NetworkServer::start();
  ASSERT_TRUE(server) << server.error();
  const std::vector<std::uint8_t> public_key = store_network(**server);

  XEmbedTrayHost tray;
  ASSERT_TRUE(tray.ok());
  auto process = start_with_network(tray);
  if (HasFailure()) return;
  pick_from_tray_menu(tray, 2);
  if (HasFatalFailure()) {
    ADD_FAILURE() << process->output();
    return;
  }

  const auto code = process->wait_for_exit(30s);
  ASSERT_TRUE(code) << "the program did not end\n" << process->output();
  EXPECT_EQ(*code, 0) << process->output();
  const std::string text = log();
  const std::string sending =
      "Sending disconnect event to signaling server at " + (*server)->base_url() + "/networks/disconnect...";
  EXPECT_NE(text.find(sending), std::string::npos) << text;
  const auto requests = (*server)->requests_to("/networks/disconnect");
  ASSERT_EQ(requests.size(), 1u) << text;
  const auto body = nlohmann::json::parse(requests.front().value("body", std::string()), nullptr, false);
  ASSERT_TRUE(body.is_object()) << requests.front().dump();
  EXPECT_EQ(body.value("publicKey", std::string()), encode_base64(public_key)) << body.dump();
  EXPECT_EQ(body.value("networkName", std::string()), "testnet") << body.dump();
}

struct SignalCase {
  const char* name;
  int signal_number;
  const char* line;
};

class RealProgramSignal : public RealProgram, public ::testing::WithParamInterface<SignalCase> {};

// The signal ends the program without its destructors; the logger's writer must have written out
// the stop routine's last line to both of its places before that.
TEST_P(RealProgramSignal, TheStopRoutinesLastLineReachesTheLogFileAndStandardOutput) {
  constexpr std::string_view kLastLine = "[INFO] Successfully sent disconnect event to signaling server.";
  auto server = fixtures::NetworkServer::start();
  ASSERT_TRUE(server) << server.error();
  // A few runs each: a line lost this way goes only now and then.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    XEmbedTrayHost tray;
    ASSERT_TRUE(tray.ok());
    store_membership(**server);
    auto process = start_with_network(tray);
    if (HasFailure()) return;
    process->send_signal(GetParam().signal_number);
    const auto code = process->wait_for_exit(30s);
    ASSERT_TRUE(code) << "the program did not end\n" << process->output();
    EXPECT_EQ(*code, 0) << process->output();
    EXPECT_EQ((*server)->requests_to("/networks/disconnect").size(), 1u);

    // The stop routine's lines, in order, up to its last one. Another part of the program may
    // still log a line of its own after it (the tray's look for a StatusNotifier host ends on
    // its own time): that is written out too.
    const std::string text = log();
    const auto received = text.find(GetParam().line);
    EXPECT_NE(received, std::string::npos) << text;
    const auto last = text.find(kLastLine);
    EXPECT_NE(last, std::string::npos) << text;
    if (received != std::string::npos && last != std::string::npos) EXPECT_GT(last, received) << text;
    const std::string output = process->output();
    EXPECT_NE(output.find(kLastLine), std::string::npos) << output;
  }
}

// "Quit", then signals while the exit's stop waits for the server and on until the program has
// ended (so also after the window and the main function are gone): the stop runs once, the server
// gets one disconnect, and the program ends with 0 within the stop's bound (5 s for the disconnect).
TEST_P(RealProgramSignal, AfterQuitRunsNoSecondStopAndDoesNotHoldTheExit) {
  auto server = fixtures::NetworkServer::start();
  ASSERT_TRUE(server) << server.error();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    XEmbedTrayHost tray;
    ASSERT_TRUE(tray.ok());
    store_membership(**server);
    // The first run's server keeps the disconnect waiting past the stop's time limit; the second
    // answers it after a moment, so the signals also reach the program once its stop is done.
    if (run == 0) {
      (*server)->script_hang("/networks/disconnect");
    } else {
      fixtures::ScriptedAnswer late;
      late.path = "/networks/disconnect";
      late.body = R"({"message":"Disconnected"})";
      late.delay = 300ms;
      (*server)->script(late);
    }
    auto process = start_with_network(tray);
    if (HasFailure()) return;
    pick_from_tray_menu(tray, 2);
    if (HasFatalFailure()) {
      ADD_FAILURE() << process->output();
      return;
    }
    ASSERT_TRUE(wait_for([&] { return (*server)->requests_to("/networks/disconnect").size() == 1; }, 20s))
        << process->output();
    const auto asked = std::chrono::steady_clock::now();
    std::optional<int> code;
    while (!code && std::chrono::steady_clock::now() - asked < 15s) {
      process->send_signal(GetParam().signal_number);
      code = process->wait_for_exit(20ms);
    }
    ASSERT_TRUE(code) << "the program did not end\n" << process->output();
    EXPECT_EQ(*code, 0) << process->output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s) << "the exit waited beyond the stop's bound";
    EXPECT_EQ((*server)->requests_to("/networks/disconnect").size(), 1u) << log();
    const std::string text = log();
    EXPECT_EQ(text.find("Sending disconnect event"), text.rfind("Sending disconnect event")) << text;
    (*server)->release_hangs();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RealProgramSignal,
    ::testing::Values(SignalCase{"Interrupt", SIGINT, "[INFO] Received Ctrl+C, disconnecting..."},
                      SignalCase{"HangUp", SIGHUP, "[INFO] Received Console Close, disconnecting..."},
                      SignalCase{"Terminate", SIGTERM, "[INFO] Received Shutdown, disconnecting..."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vez::testing
