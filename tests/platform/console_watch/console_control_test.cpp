// The console watch on Linux's signals: each watched signal is its event, the reaction runs once
// on the watcher's thread, and later signals do nothing.
#include "vez/platform/console_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vez::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleWatch, EachEventHasItsLine) {
  EXPECT_EQ(console_control_text(ConsoleControlEvent::CtrlC), "Received Ctrl+C, disconnecting...");
  EXPECT_EQ(console_control_text(ConsoleControlEvent::CtrlBreak), "Received Ctrl+Break, disconnecting...");
  EXPECT_EQ(console_control_text(ConsoleControlEvent::Close), "Received Console Close, disconnecting...");
  EXPECT_EQ(console_control_text(ConsoleControlEvent::Logoff), "Received Logoff, disconnecting...");
  EXPECT_EQ(console_control_text(ConsoleControlEvent::Shutdown), "Received Shutdown, disconnecting...");
}

// Each signal in a process of its own (a death test), as the watch is installed once per process.
TEST(ConsoleWatch, EachWatchedSignalIsItsEventOnTheWatchersThread) {
  struct Case {
    int signal_number;
    const char* event_line;
  };
  for (const Case& c : {Case{SIGINT, "Received Ctrl+C"}, Case{SIGQUIT, "Received Ctrl+Break"},
                        Case{SIGHUP, "Received Console Close"}, Case{SIGTERM, "Received Shutdown"}}) {
    EXPECT_EXIT(
        {
          const auto main_thread = std::this_thread::get_id();
          std::atomic<int> reactions{0};
          ASSERT_TRUE(install_console_control_handler([&](ConsoleControlEvent event) {
            if (std::this_thread::get_id() == main_thread) std::_Exit(3);
            ++reactions;
            std::fprintf(stderr, "%s\n", std::string(console_control_text(event)).c_str());
          }));
          ::raise(c.signal_number);
          for (int i = 0; i < 200 && reactions == 0; ++i) std::this_thread::sleep_for(10ms);
          ::raise(SIGTERM);  // taken, and nothing more happens
          std::this_thread::sleep_for(100ms);
          std::_Exit(reactions == 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr(c.event_line))
        << c.signal_number;
  }
}

}  // namespace
}  // namespace vez::platform
