// The console-control handler: the five events and their log lines, and one reaction per process.
// The event is sent with GenerateConsoleCtrlEvent where the system delivers it; Wine refuses that
// call, and then the test calls the handler routine the way Windows would.
#include "vez/platform/console_control.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vez::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleControl, EachEventHasItsLine) {
  struct Case {
    DWORD control_type;
    ConsoleControlEvent event;
    std::string_view line;
  };
  const Case cases[] = {
      {CTRL_C_EVENT, ConsoleControlEvent::CtrlC, "Received Ctrl+C, disconnecting..."},
      {CTRL_BREAK_EVENT, ConsoleControlEvent::CtrlBreak, "Received Ctrl+Break, disconnecting..."},
      {CTRL_CLOSE_EVENT, ConsoleControlEvent::Close, "Received Console Close, disconnecting..."},
      {CTRL_LOGOFF_EVENT, ConsoleControlEvent::Logoff, "Received Logoff, disconnecting..."},
      {CTRL_SHUTDOWN_EVENT, ConsoleControlEvent::Shutdown, "Received Shutdown, disconnecting..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_control_event(c.control_type), c.event) << c.control_type;
    EXPECT_EQ(console_control_text(c.event), c.line);
  }
  EXPECT_FALSE(console_control_event(3).has_value()) << "3 is no control type";
  EXPECT_FALSE(console_control_event(7).has_value());
}

TEST(ConsoleControl, CtrlCRunsTheReactionOnceAndLaterEventsAreSwallowed) {
  std::atomic<int> reactions{0};
  std::atomic<int> last_event{-1};
  ASSERT_TRUE(install_console_control_handler([&](ConsoleControlEvent event) {
    last_event = static_cast<int>(event);
    ++reactions;
  }));
  // A second installation keeps the first reaction.
  EXPECT_TRUE(install_console_control_handler([](ConsoleControlEvent) { FAIL() << "second reaction ran"; }));

  if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    for (int i = 0; i < 100 && reactions == 0; ++i) std::this_thread::sleep_for(50ms);
  } else {
    EXPECT_TRUE(handle_console_control(CTRL_C_EVENT));
  }
  EXPECT_EQ(reactions, 1);
  EXPECT_EQ(last_event, static_cast<int>(ConsoleControlEvent::CtrlC));

  EXPECT_TRUE(handle_console_control(CTRL_CLOSE_EVENT)) << "handled, not passed on";
  EXPECT_EQ(reactions, 1);
  EXPECT_FALSE(handle_console_control(3)) << "not ours: passed on to the next handler";
}

}  // namespace
}  // namespace vez::platform
