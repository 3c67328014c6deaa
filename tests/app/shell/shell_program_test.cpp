// The desktop program as a user meets it, on a bare X server: started shown or hidden, closed to
// the tray, brought back and ended from the tray's menu with real mouse and key input, and ended
// by console signals. The program is vizara-vez-shell-demo: the real shell around the fake
// command surface, whose stop routine prints when it starts and when it has finished.
#include "support/desktop_test_environment.hpp"
#include "support/shell_process.hpp"
#include "support/x11_desktop.hpp"
#include "support/xembed_tray_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <thread>

namespace vez::testing {
namespace {

using namespace std::chrono_literals;

// Drives the demo program from outside: signals, clicks and keys go in, and the tests judge by its
// output, its exit code and the windows the X server holds. start() launches it and waits for the
// page to load; after that the tests mostly poll with wait_for, since program and X server answer
// in their own time. A test that uses the tray creates the tray host before it calls start(), so
// that the icon finds a tray to dock in.
constexpr const char* kMainWindow = "main";  // the main window's role

class ShellProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no X display (DISPLAY is not set)";
    ASSERT_FALSE(home_.path().empty());
    ASSERT_TRUE(x_.ok());
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile here, so
  // the caller gets the process even when the start failed. stop_ms reaches the demo's stop
  // routine through VEZ_DEMO_STOP_MS.
  std::unique_ptr<ShellProcess> start(const std::vector<std::string>& switches, int stop_ms = 300) {
    std::vector<std::string> argv = {VEZ_TEST_SHELL_DEMO};
    argv.insert(argv.end(), switches.begin(), switches.end());
    auto environment = desktop_test_variables(home_.path());
    environment["VEZ_DEMO_STOP_MS"] = std::to_string(stop_ms);
    std::filesystem::create_directories(home_.path() / "runtime");
    // Sets mode 0700 exactly, whatever the umask gave the new folder, and does so before the
    // program starts.
    std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
    auto process = std::make_unique<ShellProcess>(argv, environment);
    EXPECT_TRUE(process->started()) << process->output();
    EXPECT_TRUE(process->wait_for_output("page loaded", 30s)) << process->output();
    return process;
  }

  // A missing window and a hidden one both give false, so false alone does not prove that the
  // window still exists.
  bool window_viewable(const ShellProcess& process) {
    auto window = x_.find_window(process.pid(), kMainWindow);
    return window && window->viewable && window->title == "VIZARA VEZ";
  }
  bool becomes_viewable(const ShellProcess& process, bool viewable, std::chrono::milliseconds timeout = 5s) {
    return wait_for([&] { return window_viewable(process) == viewable; }, timeout);
  }
  // What the X server holds, for failure messages.
  std::string windows() {
    std::string text;
    for (const auto& w : x_.top_level_windows()) {
      if (w.pid != 0 || !w.title.empty()) {
 text += "  '" + w.title + "' role '" + w.role + "' pid " + std::to_string(w.pid) + (w.viewable ? " viewable" : " hidden") + "\n";
      }
    }
    return text;
  }

  // The centre of the docked tray icon.
  std::pair<int, int> icon_centre(XWindowId icon) {
    const auto facts = x_.facts(icon);
    return {facts.x + facts.width / 2, facts.y + facts.height / 2};
  }

  TestHome home_;
  XDesktop x_;
};

struct StartCase {
  const char* name;
  std::vector<std::string> switches;
  bool shown;
};

class ShellProgramStart : public ShellProgram, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ShellProgramStart, ShowsTheWindowUnlessStartedInTheBackground) {
  auto process = start(GetParam().switches);
  // Polling for "not viewable" would succeed at once, so the test allows half a second for a
  // window that should stay hidden to appear.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(window_viewable(*process), GetParam().shown);
  const bool logged = process->output().find("Application launched in background (minimized to system tray).") !=
                      std::string::npos;
  EXPECT_EQ(logged, !GetParam().shown) << process->output();
}

// The last row checks that a switch other than the two background ones leaves the window shown.
INSTANTIATE_TEST_SUITE_P(Switches, ShellProgramStart,
                         ::testing::Values(StartCase{"NoSwitch", {}, true},
                                           StartCase{"Minimized", {"--minimized"}, false},
                                           StartCase{"Background", {"--background"}, false},
                                           StartCase{"OtherSwitch", {"--verbose"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellProgram, CloseHidesAndTheTrayIconBringsTheWindowBack) {
  XEmbedTrayHost tray;
  ASSERT_TRUE(tray.ok()) << "another system tray owns the selection";
  auto process = start({});
  ASSERT_TRUE(becomes_viewable(*process, true)) << windows() << process->output();
  const auto icon = tray.wait_for_icon(10s);
  ASSERT_TRUE(icon) << "the status icon never docked";

  // The close button only hides the window.
  x_.request_close(x_.find_window(process->pid(), kMainWindow)->id);
  ASSERT_TRUE(becomes_viewable(*process, false));
  std::this_thread::sleep_for(300ms);
  // With 0ms this only looks: the result is empty while the program runs. The pause before it
  // gives an unwanted exit time to happen.
  EXPECT_FALSE(process->wait_for_exit(0ms)) << "closing the window ended the program";

  // A right click opens the menu and leaves the window hidden.
  const auto [x, y] = icon_centre(*icon);
  x_.click(x, y, kRightButton);
  EXPECT_TRUE(wait_for([&] { return x_.find_popup_menu(); }, 5s)) << "no menu after a right click" << windows();
  EXPECT_FALSE(window_viewable(*process));
  x_.press_key("Escape");
  // The menu must be gone first: an open GTK menu grabs the pointer, so the next click would go to
  // the menu and not to the icon.
  ASSERT_TRUE(wait_for([&] { return !x_.find_popup_menu(); }, 5s));

  // A left click shows the window and opens no menu.
  x_.click(x, y, kLeftButton);
  EXPECT_TRUE(becomes_viewable(*process, true)) << process->output();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(x_.find_popup_menu()) << "a left click opened the menu";
  EXPECT_EQ(process->count_in_output("stop routine started"), 0u);
}

TEST_F(ShellProgram, TheTrayMenusShowItemShowsAWindowStartedHidden) {
  XEmbedTrayHost tray;
  ASSERT_TRUE(tray.ok());
  auto process = start({"--minimized"});
  const auto icon = tray.wait_for_icon(10s);
  ASSERT_TRUE(icon);
  const auto [x, y] = icon_centre(*icon);
  x_.click(x, y, kRightButton);
  ASSERT_TRUE(wait_for([&] { return x_.find_popup_menu(); }, 5s));
  // One Down selects the first entry and two the second, so a new entry above these would change
  // what the tests pick.
  x_.press_key("Down");  // "Show VIZARA VEZ"
  x_.press_key("Return");
  EXPECT_TRUE(becomes_viewable(*process, true)) << process->output();
}

TEST_F(ShellProgram, TheTrayMenusQuitDestroysTheWindowThenWaitsForTheStop) {
  XEmbedTrayHost tray;
  ASSERT_TRUE(tray.ok());
  // 1500 ms instead of 300 keeps the stop running during the two checks that follow its first
  // line; with a short stop they could come too late.
  auto process = start({}, /*stop_ms=*/1500);
  ASSERT_TRUE(becomes_viewable(*process, true));
  const auto icon = tray.wait_for_icon(10s);
  ASSERT_TRUE(icon);
  const auto [x, y] = icon_centre(*icon);
  x_.click(x, y, kRightButton);
  ASSERT_TRUE(wait_for([&] { return x_.find_popup_menu(); }, 5s));
  x_.press_key("Down");
  x_.press_key("Down");  // "Quit"
  x_.press_key("Return");

  ASSERT_TRUE(process->wait_for_output("stop routine started", 10s)) << process->output();
  // The window is gone at once, while the stop still runs.
  EXPECT_FALSE(x_.find_window(process->pid(), kMainWindow));
  EXPECT_EQ(process->count_in_output("stop routine finished"), 0u);

  // On a timeout the result is an empty optional, which does not equal 0, so this one check
  // catches both a hang and a wrong exit code.
  EXPECT_EQ(process->wait_for_exit(15s), 0) << process->output();
  const std::string output = process->output();
  const auto finished = output.find("stop routine finished");
  const auto ended = output.find("event loop ended with 0");
  ASSERT_NE(finished, std::string::npos) << output;
  ASSERT_NE(ended, std::string::npos) << output;
  // The demo prints the second line after run() returns, so this order shows that run() waits for
  // the stop to finish.
  EXPECT_LT(finished, ended);
  EXPECT_EQ(process->count_in_output("stop routine started"), 1u);
}

struct SignalCase {
  const char* name;
  int signal_number;
  const char* line;
};

class ShellProgramSignal : public ShellProgram, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ShellProgramSignal, LogsStopsAndExitsWithZero) {
  auto process = start({});
  process->send_signal(GetParam().signal_number);
  EXPECT_EQ(process->wait_for_exit(15s), 0) << process->output();
  const std::string output = process->output();
  const auto line = output.find(GetParam().line);
  const auto finished = output.find("stop routine finished");
  // Both lines must be found before they are compared: npos is the largest size_t value, so a
  // missing "finished" line would pass EXPECT_LT.
  ASSERT_NE(line, std::string::npos) << output;
  ASSERT_NE(finished, std::string::npos) << output;
  EXPECT_LT(line, finished);
  EXPECT_EQ(process->count_in_output("stop routine started"), 1u);
  // A signal ends the program without run() returning to main, so the demo's last line must be
  // absent.
  EXPECT_EQ(output.find("event loop ended"), std::string::npos) << "the exit path ran as well";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ShellProgramSignal,
    ::testing::Values(SignalCase{"Interrupt", SIGINT, "[INFO] Received Ctrl+C, disconnecting..."},
                      SignalCase{"Quit", SIGQUIT, "[INFO] Received Ctrl+Break, disconnecting..."},
                      SignalCase{"HangUp", SIGHUP, "[INFO] Received Console Close, disconnecting..."},
                      SignalCase{"Terminate", SIGTERM, "[INFO] Received Shutdown, disconnecting..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellProgram, SignalsDuringTheStopDoNotCutItShort) {
  // The stop must still be running when the next two signals arrive, hence 800 ms. One of them
  // differs from the first signal and one repeats it.
  auto process = start({"--minimized"}, /*stop_ms=*/800);
  process->send_signal(SIGTERM);
  ASSERT_TRUE(process->wait_for_output("stop routine started", 10s)) << process->output();
  process->send_signal(SIGINT);
  process->send_signal(SIGTERM);
  EXPECT_EQ(process->wait_for_exit(15s), 0) << process->output();
  EXPECT_EQ(process->count_in_output("stop routine finished"), 1u) << process->output();
  // The log line of each signal in the table above ends in this text, so a later signal that was
  // handled again would raise the count to 2.
  EXPECT_EQ(process->count_in_output("disconnecting..."), 1u) << process->output();
}

}  // namespace
}  // namespace vez::testing
