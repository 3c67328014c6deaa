// The exit's stop, asked for by the way out after "Quit" and by the console-control watcher on
// its own thread: it runs once, a request meanwhile waits for it, and after `close` nothing runs.
#include "vez/shell/exit_stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace vez {
namespace {

using namespace std::chrono_literals;

// A stop that waits until released, as the exit's stop waits for the server.
struct HeldStop {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::function<void()> routine() {
    return [this] {
      ++runs;
      started.set_value();
      released.wait();
      finished = true;
    };
  }
};

TEST(ExitStop, ASecondRequestWaitsForTheFirstAndRunsNothing) {
  HeldStop held;
  ExitStop stop(held.routine());
  std::thread quit([&] { stop.run(); });
  held.started.get_future().wait();

  std::atomic<bool> signal_done{false};
  bool finished_when_signal_returned = false;
  std::thread signal([&] {
    stop.run();
    finished_when_signal_returned = held.finished;
    signal_done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(signal_done) << "the second request returned while the stop still ran";
  held.release.set_value();
  quit.join();
  signal.join();
  EXPECT_TRUE(finished_when_signal_returned);
  EXPECT_EQ(held.runs, 1);
  stop.run();
  EXPECT_EQ(held.runs, 1);
}

TEST(ExitStop, CloseWaitsForARunningStopAndLeavesNothingToRun) {
  HeldStop held;
  ExitStop stop(held.routine());
  std::thread signal([&] { stop.run(); });
  held.started.get_future().wait();
  auto closed = std::async(std::launch::async, [&] {
    stop.close();
    return held.finished.load();
  });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout) << "close returned while the stop still ran";
  held.release.set_value();
  EXPECT_TRUE(closed.get());
  signal.join();

  // A stop closed before anyone asked never runs.
  int runs = 0;
  ExitStop unused([&] { ++runs; });
  unused.close();
  unused.run();
  EXPECT_EQ(runs, 0);
}

TEST(ExitStop, AFailedStopCountsAsDone) {
  int runs = 0;
  ExitStop stop([&] {
    ++runs;
    throw std::runtime_error("the runtime is gone");
  });
  EXPECT_THROW(stop.run(), std::runtime_error);
  EXPECT_NO_THROW(stop.run());
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vez
