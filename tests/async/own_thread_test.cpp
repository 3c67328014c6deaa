/*
 * Checks that tasks running on threads of their own can be waited for, together through
 * join_own_threads with a time limit, or singly through the OwnThreadEnd that the spawn returns.
 * The tests share one timed task: its atomic flag tells that it ran to the end, and a weak_ptr to
 * what it holds tells that its frame is gone. The joins also keep threads from running on into the
 * next test.
 */
#include "vez/async/own_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vez {
namespace {

using namespace std::chrono_literals;

// A task that waits `wait` on its own context, then marks that it has finished, then holds
// `held` until the frame goes (what a loop's adapter is to its thread).
Task<void> wait_then_finish(std::chrono::milliseconds wait, std::shared_ptr<std::atomic<bool>> finished,
                            std::shared_ptr<int> held) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  // With as_tuple a failed wait yields a value rather than throwing, so the flag below is still
  // set.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  finished->store(true);
  (void)held;
}

TEST(OwnThreadTest, JoinWaitsUntilTheTasksThreadHasLetGoOfEverything) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = held;
  // Moving held gives away the test's one owning reference, so watch expires when the task's side
  // lets go. The flag alone would not show this, as it is set while the frame still exists.
  spawn_on_own_thread(wait_then_finish(200ms, finished, std::move(held)), "test own");
  EXPECT_TRUE(join_own_threads(30s));
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(watch.expired()) << "the task's frame still held its state after the join";
}

TEST(OwnThreadTest, ItsEndTellsWhenThatThreadHasLetGoOfEverything) {
  EXPECT_TRUE(OwnThreadEnd().ended()) << "no thread counts as ended";
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = held;
  const OwnThreadEnd end = spawn_on_own_thread(wait_then_finish(200ms, finished, std::move(held)), "test own");
  EXPECT_FALSE(end.ended());
  // Polls up to a deadline, so an end that is not reported fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!end.ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(end.ended());
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(watch.expired()) << "the thread counted as ended while the task's frame still held its state";
  EXPECT_TRUE(join_own_threads(30s));
}

TEST(OwnThreadTest, JoinGivesUpAfterItsLimitAndLaterJoinsTheSameThread) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  spawn_on_own_thread(wait_then_finish(1500ms, finished, nullptr), "test own");
  // 50 ms is far less than the task's 1500 ms, so this join times out with the thread still
  // running; the next one must still find that thread.
  EXPECT_FALSE(join_own_threads(50ms));
  EXPECT_FALSE(finished->load());
  EXPECT_TRUE(join_own_threads(30s));
  EXPECT_TRUE(finished->load());
}

TEST(OwnThreadTest, ThreadsStartedAfterOthersEndedAreJoinedToo) {
  for (int round = 0; round < 3; ++round) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    spawn_on_own_thread(wait_then_finish(10ms, finished, nullptr), "test own");
    spawn_on_own_thread(wait_then_finish(20ms, finished, nullptr), "test own");
    std::this_thread::sleep_for(50ms);  // let them end before the next ones start and reap them
  }
  EXPECT_TRUE(join_own_threads(30s));
}

}  // namespace
}  // namespace vez
