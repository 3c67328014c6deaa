// The desktop application on Win32 under Wine: the real main window and tray window, driven by
// the messages Windows sends them, the hooks of the window, the tray and the exit, the end of the
// session, and the page's bridge through the neutral web view (the stand-in).
#include "vez/context/app_context.hpp"
#include "vez/logging/log.hpp"
#include "vez/shell/app_hooks.hpp"
#include "vez/shell/bridge_protocol.hpp"
#include "vez/shell/stand_in_web_view.hpp"
#include "vez/shell/win32_shell.hpp"
#include "support/fake_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vez {
namespace {

using namespace std::chrono_literals;

// Tests build a shell on this fixture's members: its hooks capture the fixture, so the shell must
// be gone before commands_, stops_ and browser_ are. A shell local to a test body, or a member of
// a derived fixture, is destroyed earlier than these base members.
class Win32ShellTest : public ::testing::Test {
 protected:
  // Replaces the caller's console-signal and browser options whatever they were, so a test chooses
  // only the rest, such as `background`. A failed creation is recorded and gives null, which is
  // why each test asserts on the result before using it.
  std::unique_ptr<Win32Shell> make_shell(ShellOptions options = {}) {
    auto context = generate_app_context();
    EXPECT_TRUE(context.has_value());
    options.watch_console_signals = false;
    options.open_in_browser = [this](const std::string& uri) { browser_.push_back(uri); };
    auto shell = Win32Shell::create(std::move(*context),
                                    ShellHooks{.invoke = commands_, .stop = [this] {
                                                 // The pause comes before the count on purpose: a
                                                 // second caller that did not wait for a running stop
                                                 // would return within these 50 ms and still read 0.
                                                 std::this_thread::sleep_for(50ms);
                                                 ++stops_;
                                               }},
                                    std::move(options));
    // The error is streamed only when the check fails, so error() is not read from a result that
    // holds a shell.
    EXPECT_TRUE(shell.has_value()) << shell.error();
    return shell ? std::move(*shell) : nullptr;
  }

  // Reads at most 127 characters and the closing null; a longer title would come back cut.
  static std::wstring window_text(HWND hwnd) {
    wchar_t text[128] = {};
    GetWindowTextW(hwnd, text, 128);
    return text;
  }

  // Turns the loop until `done` holds or the time is up.
  template <typename Done>
  static bool pump_until(Done done, std::chrono::milliseconds limit = 5s) {
    // The condition is tested before the clock and before any message is handled, so one that
    // already holds returns at once. Running out of time gives false and records no failure; the
    // caller has to check it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Work posted to this thread runs only when its messages are handled, so sleeping alone
      // would never make such a condition true.
      Win32Shell::pump_messages();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Shared with the shell's hooks; the fixture keeps its own share so that a test can count the
  // calls that arrived.
  std::shared_ptr<testing::FakeCommands> commands_ = std::make_shared<testing::FakeCommands>();
  // Atomic because the stop hook may run on another thread than the one that reads the count.
  std::atomic<int> stops_{0};
  // Addresses the shell asked to open outside; the hook only records them, so no browser starts
  // during a test.
  std::vector<std::string> browser_;
};

TEST_F(Win32ShellTest, TheMainWindowIsMadeFromTheRecordHiddenCentredAndWithoutMaximizeBox) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  HWND hwnd = shell->main_window().hwnd();
  EXPECT_EQ(window_text(hwnd), L"VIZARA VEZ");
  // Creation alone leaves the window hidden; showing it is the job of setup_app, which this test
  // does not call.
  EXPECT_FALSE(IsWindowVisible(hwnd));
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0);
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);
  EXPECT_NE(style & WS_THICKFRAME, 0);

  // The content area is the record's 800 x 590, scaled by the system's DPI.
  const UINT dpi = GetDpiForWindow(hwnd);
  // GetClientRect leaves out the title bar and borders, which the record's size does not count. At
  // 144 DPI, for example, 800 x 590 becomes 1200 x 885 pixels.
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right - client.left, MulDiv(800, dpi, 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(590, dpi, 96));

  // Centred in the primary monitor's work area.
  RECT frame{};
  GetWindowRect(hwnd, &frame);
  // GetMonitorInfoW fails unless cbSize is filled in first.
  MONITORINFO monitor{.cbSize = sizeof(MONITORINFO)};
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor));
  const RECT& work = monitor.rcWork;
  // The margins may differ by one pixel, since an odd remainder cannot be halved: a 1920 wide area
  // with an 807 wide frame leaves 1113, that is 556 and 557.
  EXPECT_LE(std::abs((frame.left - work.left) - (work.right - frame.right)), 1);
  EXPECT_LE(std::abs((frame.top - work.top) - (work.bottom - frame.bottom)), 1);
}

TEST_F(Win32ShellTest, TheWindowIsKeptBetweenItsSmallestAndLargestSize) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Win32Window& window = shell->main_window();
  MINMAXINFO limits{};
  // Sent from the window's own thread, the message runs the window procedure directly, so `limits`
  // is filled when the call returns.
  SendMessageW(window.hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // The tracking limits count the whole frame, so the content limits are converted with frame_size
  // before they are compared.
  const SIZE smallest = window.frame_size(window.min_content_size());
  const SIZE largest = window.frame_size(window.max_content_size());
  EXPECT_EQ(limits.ptMinTrackSize.x, smallest.cx);
  EXPECT_EQ(limits.ptMinTrackSize.y, smallest.cy);
  EXPECT_EQ(limits.ptMaxTrackSize.x, largest.cx);
  EXPECT_EQ(limits.ptMaxTrackSize.y, largest.cy);

  const UINT dpi = GetDpiForWindow(window.hwnd());
  struct Case {
    int width, height, expected_width, expected_height;
  };
  // One size below both limits, one above both and one between them: 100 x 100 is raised to 640 x
  // 480, 3000 x 3000 is cut to 960 x 720, and 700 x 500 stays.
  for (const Case& c : {Case{100, 100, 640, 480}, Case{3000, 3000, 960, 720}, Case{700, 500, 700, 500}}) {
    const SIZE asked = window.frame_size(SIZE{MulDiv(c.width, dpi, 96), MulDiv(c.height, dpi, 96)});
    // Resizing from code is held to the same limits as dragging the border, because Windows asks a
    // window with a sizing frame for its limits here as well.
    SetWindowPos(window.hwnd(), nullptr, 0, 0, asked.cx, asked.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    GetClientRect(window.hwnd(), &client);
    // A client rectangle starts at 0, 0, so its right and bottom edges are already the width and
    // the height.
    EXPECT_EQ(client.right, MulDiv(c.expected_width, dpi, 96)) << c.width << " x " << c.height;
    EXPECT_EQ(client.bottom, MulDiv(c.expected_height, dpi, 96)) << c.width << " x " << c.height;
  }
}

TEST_F(Win32ShellTest, SetupShowsTheWindowUnlessStartedInTheBackground) {
  // Each start gets a fresh shell, and the one before is destroyed at the end of its turn, so the
  // second case does not inherit a window that is already shown.
  for (const bool background : {false, true}) {
    auto shell = make_shell(ShellOptions{.background = background});
    ASSERT_TRUE(shell);
    ASSERT_TRUE(setup_app(*shell));
    Win32Shell::pump_messages();
    // IsWindowVisible returns any nonzero value for true, so it is turned into a bool before it is
    // compared with another bool.
    EXPECT_EQ(IsWindowVisible(shell->main_window().hwnd()) != FALSE, !background) << background;
    EXPECT_TRUE(setup_app(*shell)) << "a second setup does nothing";
  }
}

TEST_F(Win32ShellTest, ClosingHidesTheWindowAndAMaximizeIsUndone) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(setup_app(*shell));
  HWND hwnd = shell->main_window().hwnd();
  ASSERT_TRUE(IsWindowVisible(hwnd));

  // The default handling of WM_CLOSE would destroy the window. The checks below tell hiding from
  // destroying: the handle stays valid, and the page keeps its address.
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(shell->main_window().exists());
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_EQ(shell->web_view().address(), "vez://app/index.html") << "the page goes on";

  shell->main_window().show();
  // Leaving out the maximize box only removes the button; ShowWindow can still maximize the
  // window, so the shell has to undo it. The loop turns once before the check, so an undo that
  // arrives as a posted message counts too.
  ShowWindow(hwnd, SW_MAXIMIZE);
  Win32Shell::pump_messages();
  EXPECT_FALSE(IsZoomed(hwnd));
  EXPECT_TRUE(IsWindowVisible(hwnd));
}

TEST_F(Win32ShellTest, TheTrayMenuHoldsShowAndQuitAndTheIconIsAddedAgainForANewTaskbar) {
  auto shell = make_shell(ShellOptions{.background = true});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(setup_app(*shell));
  HMENU menu = shell->tray_menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 2);
  // These command numbers are what WM_COMMAND carries when an item is picked; the tests below send
  // 1 and 2 themselves instead of opening the menu.
  const std::pair<UINT, std::wstring> expected[] = {{1, L"Show VIZARA VEZ"}, {2, L"Quit"}};
  for (int i = 0; i < 2; ++i) {
    wchar_t text[64] = {};
    GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
    EXPECT_EQ(GetMenuItemID(menu, i), expected[i].first);
    EXPECT_EQ(std::wstring(text), expected[i].second);
    EXPECT_EQ(GetMenuState(menu, i, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED), 0u);
  }
  std::printf("tray icon added at setup: %s\n", shell->tray_icon_added() ? "yes" : "no");
  // The check is on the count of adds, not on whether the icon was accepted, which is only printed
  // above, so the result does not depend on a taskbar being there.
  EXPECT_EQ(shell->tray_icon_adds(), 1);

  // Registering the same text gives the same message number throughout the session, so this is the
  // number under which the shell hears that a taskbar was created.
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  SendMessageW(shell->tray_window(), taskbar_created, 0, 0);
  EXPECT_EQ(shell->tray_icon_adds(), 2);
}

TEST_F(Win32ShellTest, ALeftClickAndShowBringTheWindowBackARightClickDoesNot) {
  auto shell = make_shell(ShellOptions{.background = true});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(setup_app(*shell));
  HWND hwnd = shell->main_window().hwnd();
  HWND tray = shell->tray_window();
  ASSERT_FALSE(IsWindowVisible(hwnd));

  // The press alone, the middle button, moves: nothing.
  for (const UINT mouse : {WM_LBUTTONDOWN, WM_MBUTTONUP, WM_MOUSEMOVE, WM_LBUTTONDBLCLK}) {
    // The callback carries the icon's number in wParam and the mouse message in lParam. A click
    // counts on release, so a press or a double click message alone must leave the window hidden.
    SendMessageW(tray, kTrayCallbackMessage, kTrayIconId, mouse);
    EXPECT_FALSE(IsWindowVisible(hwnd)) << mouse;
  }
  // A right click opens the menu (closed again here) and shows nothing.
  SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
    // A timer repeats until it is killed, so it stops itself at its first tick and would not close
    // a menu opened later.
    KillTimer(nullptr, id);
    EndMenu();
  });
  // This call returns only when the menu closes, since an open menu runs a message loop of its
  // own. That loop also delivers the timer above; without it the test would hang here.
  SendMessageW(tray, kTrayCallbackMessage, kTrayIconId, WM_RBUTTONUP);
  EXPECT_FALSE(IsWindowVisible(hwnd));

  SendMessageW(tray, kTrayCallbackMessage, kTrayIconId, WM_LBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(hwnd));
  // Minimized first and hidden after, so that "Show" has two things to do: make the window visible
  // and restore it.
  ShowWindow(hwnd, SW_MINIMIZE);
  shell->main_window().hide();

  SendMessageW(tray, WM_COMMAND, MAKEWPARAM(1, 0), 0);  // "Show VIZARA VEZ"
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_FALSE(IsIconic(hwnd)) << "restored";
  // An unknown number must not fall through to "Quit", which the stop count below would reveal.
  SendMessageW(tray, WM_COMMAND, MAKEWPARAM(7, 0), 0);  // no such item
  EXPECT_EQ(stops_, 0);
}

TEST_F(Win32ShellTest, QuitDestroysTheWindowAndRunsTheStopOnceBeforeRunReturns) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  HWND hwnd = shell->main_window().hwnd();
  // The menu's "Quit", as it arrives once the loop runs.
  PostMessageW(shell->tray_window(), WM_COMMAND, MAKEWPARAM(2, 0), 0);
  // The posted message waits in the queue until run() turns the loop. The stop pauses for 50 ms
  // before it counts, so a count of 1 right after the return shows that run() waited for it.
  EXPECT_EQ(shell->run(), 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(shell->main_window().exists());
  EXPECT_EQ(shell->web_view().address(), "") << "the page is closed";
  EXPECT_EQ(stops_, 1);
  shell->hooks().stop();  // any later way out finds the stop done
  EXPECT_EQ(stops_, 1);
}

TEST_F(Win32ShellTest, TheStopRunsOnceWhicheverWayOutComesAndASecondWaitsForTheFirst) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  // Starts at -1 so that a thread that never got past its call is told apart from one that read a
  // count of 0.
  std::atomic<int> seen_after{-1};
  // Either thread may get in first. If this one comes second and returned early, it would read 0
  // while the other is still in its pause.
  std::thread other([&] {
    shell->hooks().stop();
    seen_after = stops_.load();
  });
  shell->hooks().stop();
  // The thread uses this function's locals by reference, so it is joined before they are checked
  // and before the shell is destroyed.
  other.join();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(seen_after, 1) << "the second caller came back only once the stop had finished";
}

TEST_F(Win32ShellTest, TheSessionsEndIsAgreedToAndStopsTheVpnBeforeTheProcessEnds) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  // This message only asks whether the session may end, so agreeing must not stop anything yet;
  // the stop belongs to WM_ENDSESSION with a true wParam.
  EXPECT_EQ(SendMessageW(shell->tray_window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(shell->tray_window(), WM_ENDSESSION, FALSE, 0);  // the end was called off
  EXPECT_EQ(stops_, 0);

  // The child's log lines and the stop's mark go to standard error, which the death test reads;
  // the order shows that the line comes before the stop and the stop before the end.
  struct ToStandardError final : log::Sink {
    // Writes the message alone, closed by a semicolon, so that the expected text stays on one
    // line. The precision is needed because a string view need not end in a null.
    void write(log::Level, std::string_view, std::string_view message) override {
      std::fprintf(stderr, "%.*s;", static_cast<int>(message.size()), message.data());
    }
  };
  struct Case {
    LPARAM reason;
    const char* expected;
  };
  // The reason is a set of bits, and adding the critical flag must still read as a logoff. With no
  // bits set it is a shutdown.
  for (const Case& c : {Case{ENDSESSION_LOGOFF, "^Received Logoff, disconnecting...;stop finished;$"},
                        Case{ENDSESSION_LOGOFF | ENDSESSION_CRITICAL, "^Received Logoff, disconnecting...;stop finished;$"},
                        Case{0, "^Received Shutdown, disconnecting...;stop finished;$"}}) {
    // The block runs in a child process, so it makes its own shell and prints its stop instead of
    // counting in the parent's stops_. The handler must end the process with code 0; if it
    // returned, "still running;" and exit code 3 would both fail the check.
    EXPECT_EXIT(
        {
          log::set_sink(std::make_shared<ToStandardError>());
          auto context = generate_app_context();
          auto ending = Win32Shell::create(
              std::move(*context),
              ShellHooks{.invoke = commands_, .stop = [] { std::fprintf(stderr, "stop finished;"); }},
              ShellOptions{.watch_console_signals = false});
          SendMessageW((*ending)->tray_window(), WM_ENDSESSION, TRUE, c.reason);
          std::fprintf(stderr, "still running;");
          std::exit(3);
        },
        ::testing::ExitedWithCode(0), c.expected);
  }
}

// The page's bridge and rules, through the web view's interface.

class StandInViewTest : public Win32ShellTest {
 protected:
  // A failed assertion here keeps the test body from running, so the tests use shell_ and view_
  // without checking them again. The page is there without setup_app, which none of these tests
  // calls.
  void SetUp() override {
    shell_ = make_shell(ShellOptions{.background = true});
    ASSERT_TRUE(shell_);
    // Gives null if the shell was built with another kind of web view, in which case these tests
    // cannot run.
    view_ = dynamic_cast<StandInWebView*>(&shell_->web_view());
    ASSERT_NE(view_, nullptr);
  }

  // The reply object the page's promise would settle with.
  nlohmann::json call(std::string_view name, std::string_view args_json) {
    // The arguments travel as a text inside the JSON message, so they are encoded twice. This lets
    // a test pass arguments that are not an object, such as "[1]".
    const std::string message = nlohmann::json{{"name", name}, {"argsJson", args_json}}.dump();
    return call_raw(message);
  }
  nlohmann::json call_raw(std::string_view message) {
    // Stays empty until the callback runs, which may be within post_from_page or in a later turn
    // of the loop; the wait below covers both.
    std::optional<std::string> reply;
    std::thread::id settled_on;
    view_->post_from_page(message, [&](std::string text) {
      reply = std::move(text);
      settled_on = std::this_thread::get_id();
    });
    EXPECT_TRUE(pump_until([&] { return reply.has_value(); })) << message;
    // An answer may be produced on another thread, but it has to be handed over on the thread that
    // turns the loop, here the test's own.
    EXPECT_EQ(settled_on, std::this_thread::get_id()) << "settled on the main thread";
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }

  std::unique_ptr<Win32Shell> shell_;
  // Points into the web view that shell_ owns, so it is valid only as long as shell_ is.
  StandInWebView* view_ = nullptr;
};

TEST_F(StandInViewTest, TheStartPageComesFromTheEmbeddedFiles) {
  EXPECT_EQ(view_->address(), "vez://app/index.html");
  ASSERT_TRUE(view_->page().has_value());
  EXPECT_EQ(view_->page()->content_type, "text/html");
  const auto stored = shell_->context().page_files.get("/index.html");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(view_->page()->body, *stored);

  struct Case {
    std::string_view uri, key, type;
  };
  // The content type follows the file found, and a query is dropped before the lookup. A path with
  // no embedded file, such as /peers, gets the start page, so the page's own routes can be loaded
  // directly.
  for (const Case& c : {Case{"vez://app/assets/index-e0e7f8c8.js", "/assets/index-e0e7f8c8.js", "text/javascript"},
                        Case{"vez://app/assets/index-b4adbed7.css?x=1", "/assets/index-b4adbed7.css", "text/css"},
                        Case{"vez://app/peers", "/index.html", "text/html"},
                        Case{"vez://app/", "/index.html", "text/html"}}) {
    const auto answer = view_->request(c.uri);
    ASSERT_TRUE(answer.has_value()) << c.uri;
    EXPECT_EQ(answer->key, c.key) << c.uri;
    EXPECT_EQ(answer->content_type, c.type) << c.uri;
    EXPECT_EQ(answer->body, shell_->context().page_files.get(c.key).value()) << c.uri;
  }
  // Scheme and host are both checked: /index.html exists, yet under another scheme or another host
  // there is no answer at all.
  EXPECT_FALSE(view_->request("https://example.com/index.html").has_value());
  EXPECT_FALSE(view_->request("vez://other/index.html").has_value());
}

TEST_F(StandInViewTest, CallsReachTheCommandsAndTheirAnswersComeBackInOrder) {
  struct Case {
    std::string_view name, args;
    nlohmann::json reply;
  };
  // In these nested lists, pairs that begin with a text become an object and other lists an array,
  // so {1, "x"} is the array [1,"x"]. Each call settles exactly once: a dropped reply becomes an
  // error, and a second answer is ignored.
  const Case cases[] = {
      {"echo", R"({"a":[1,"x"]})", {{"ok", true}, {"value", {{"a", {1, "x"}}}}}},
      {"echo_later", R"({"delayMs":30})", {{"ok", true}, {"value", {{"delayMs", 30}}}}},
      {"refuse", R"({"text":"No network"})", {{"ok", false}, {"error", "No network"}}},
      {"refuse_later", R"({"text":"Later no"})", {{"ok", false}, {"error", "Later no"}}},
      {"drop_reply", "{}", {{"ok", false}, {"error", "The command ended without an answer."}}},
      {"answer_twice", "{}", {{"ok", true}, {"value", "first"}}},
      {"nope", "{}", {{"ok", false}, {"error", "Unknown command: nope"}}},
      {"echo", "[1]", {{"ok", false}, {"error", "The arguments of command echo are not the JSON text of an object."}}},
  };
  // Each call waits for its own reply before the next is made, so a late answer cannot be taken
  // for that of another row.
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.reply) << c.name << " " << c.args;
  EXPECT_EQ(call_raw("not json"), (nlohmann::json{{"ok", false}, {"error", "The command call is malformed."}}));
  EXPECT_EQ(call_raw(R"({"name":5,"argsJson":"{}"})"),
            (nlohmann::json{{"ok", false}, {"error", "The command name must be a text."}}));
  EXPECT_EQ(call("throw", "{}")["ok"], false);
}

TEST_F(StandInViewTest, OnlyTheProgramsOwnPageLoadsAndCallsCommands) {
  // The count before the test's own calls, so that the last check measures only what this test
  // adds.
  const auto calls_before = commands_->calls().size();
  struct Case {
    std::string_view uri;
    bool user_gesture, new_window, loads;
    std::size_t to_browser;
  };
  // An outside address goes to the browser only over the web and after a user's gesture. A file
  // address or a foreign host under the program's own scheme goes nowhere, gesture or not.
  const Case cases[] = {
      {"vez://app/settings", false, false, true, 0},
      {"vez://app/index.html", false, true, false, 0},  // no second window
      {"https://example.com/help", true, false, false, 1},
      {"https://example.com/auto", false, false, false, 0},
      {"file:///C:/windows/win.ini", true, false, false, 0},
      {"vez://evil/index.html", true, false, false, 0},
  };
  for (const Case& c : cases) {
    browser_.clear();
    // A copy, since a successful navigation changes the address; a refused one must leave the page
    // where it was.
    const std::string before = view_->address();
    EXPECT_EQ(view_->navigate(c.uri, c.user_gesture, c.new_window), c.loads) << c.uri;
    EXPECT_EQ(view_->address(), c.loads ? std::string(c.uri) : before) << c.uri;
    EXPECT_EQ(browser_.size(), c.to_browser) << c.uri;
  }
  EXPECT_EQ(call("echo", "{}")["ok"], true);
  view_->close();
  EXPECT_EQ(call("echo", "{}"),
            (nlohmann::json{{"ok", false}, {"error", "Commands can only be called from the program's own page."}}));
  // Just the call made before close() got through; the refused one was answered without reaching
  // the commands.
  EXPECT_EQ(commands_->calls().size(), calls_before + 1);
}

}  // namespace
}  // namespace vez
