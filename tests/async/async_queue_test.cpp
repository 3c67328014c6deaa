/*
 * Exercises a bounded coroutine queue: back-pressure when full, hand-over to a waiting popper,
 * closing, cancellation, and a run across several threads. A test's main coroutine goes through
 * run_coroutine, and some spawn detached helpers beside it. Those helpers hold the test's locals
 * by reference, so the main coroutine yields until an atomic flag or counter shows they are
 * through before it returns. Checks inside coroutines use EXPECT, because the plain return in
 * ASSERT does not compile in a coroutine.
 */
#include "vez/async/async_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test_support::run_coroutine;

using test_support::yield;

TEST(AsyncQueue, FullQueueHoldsThePusherUntilAPop) {
  AsyncQueue<int> queue(2);
  auto done = run_coroutine([&]() -> Task<void> {
    EXPECT_TRUE((co_await queue.push(1)).has_value());
    EXPECT_TRUE((co_await queue.push(2)).has_value());
    EXPECT_FALSE(queue.try_push(99));  // full: dropped
    std::atomic<bool> third_in{false};
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> Task<void> {
      EXPECT_TRUE((co_await queue.push(3)).has_value());
      third_in = true;
    }, asio::detached);
    // Both slots are taken by 1 and 2, so push(3) has to wait. The yields give its coroutine many
    // turns, so a push that got through too early would show in third_in.
    for (int i = 0; i < 50; ++i) co_await yield();
    EXPECT_FALSE(third_in.load());  // back-pressure
    // Taking 1 frees one slot, which lets 3 in behind 2; the later pops therefore see 2, then 3.
    EXPECT_EQ(*(co_await queue.pop()), 1);
    while (!third_in) co_await yield();
    EXPECT_EQ(*(co_await queue.pop()), 2);
    EXPECT_EQ(*(co_await queue.pop()), 3);
    EXPECT_EQ(queue.size(), 0u);
  });
  ASSERT_TRUE(done);
}

TEST(AsyncQueue, WaitingPopperGetsThePushedValue) {
  AsyncQueue<int> queue(4);
  auto done = run_coroutine([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> got;
    std::atomic<int> popped{0};
    asio::co_spawn(ex, [&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        auto v = co_await queue.pop();
        got.push_back(*v);
        // Counted after the push_back, so once the main coroutine reads 3 here, got is complete
        // and no longer written.
        ++popped;
      }
    }, asio::detached);
    // Lets the popper reach its wait on the empty queue first, so 7 meets a popper already
    // waiting.
    for (int i = 0; i < 10; ++i) co_await yield();
    EXPECT_TRUE(queue.try_push(7));
    EXPECT_TRUE((co_await queue.push(8)).has_value());
    EXPECT_TRUE(queue.try_push(9));
    while (popped.load() < 3) co_await yield();
    EXPECT_EQ(got, (std::vector<int>{7, 8, 9}));
  });
  ASSERT_TRUE(done);
}

TEST(AsyncQueue, CloseWakesEveryoneAndLeavesQueuedValuesToPop) {
  // Two queues, since one cannot be full and empty at once: push(2) waits on the first, pop on the
  // second.
  AsyncQueue<int> full(1);
  AsyncQueue<int> empty(1);
  auto done = run_coroutine([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(full.try_push(1));
    std::atomic<int> woken{0};
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto r = co_await full.push(2);
      EXPECT_EQ(r.error(), QueueError::Closed);
      ++woken;
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto r = co_await empty.pop();
      EXPECT_EQ(r.error(), QueueError::Closed);
      ++woken;
    }, asio::detached);
    for (int i = 0; i < 20; ++i) co_await yield();
    full.close();
    empty.close();
    while (woken.load() < 2) co_await yield();
    EXPECT_EQ(*(co_await full.pop()), 1);  // queued before the close
    EXPECT_EQ((co_await full.pop()).error(), QueueError::Closed);
    EXPECT_FALSE(full.try_push(5));
    EXPECT_EQ((co_await full.push(5)).error(), QueueError::Closed);
  });
  ASSERT_TRUE(done);
}

TEST(AsyncQueue, CancelledPopLeavesTheQueue) {
  AsyncQueue<int> queue(4);
  auto done = run_coroutine([&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    // The operator cancels the slower side once the other completes: index 0 would be the pop, 1
    // is the timer. With as_tuple the timer's error comes back as a value instead of an exception.
    auto outcome = co_await (queue.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(outcome.index(), 1u);
    // The value pushed afterwards is not lost to the cancelled popper.
    EXPECT_TRUE(queue.try_push(5));
    EXPECT_EQ(*(co_await queue.pop()), 5);
  });
  ASSERT_TRUE(done);
}

TEST(AsyncQueue, CancelledPushDropsItsValueOnly) {
  AsyncQueue<int> queue(1);
  auto done = run_coroutine([&]() -> Task<void> {
    EXPECT_TRUE(queue.try_push(1));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    auto outcome = co_await (queue.push(2) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_EQ(*(co_await queue.pop()), 1);
    // Popping 1 freed the single slot; a cancelled push still waiting in line would have filled it
    // and made the size 1.
    EXPECT_EQ(queue.size(), 0u);  // 2 did not slip in
  });
  ASSERT_TRUE(done);
}

// One producer and several consumers on eight threads: every value arrives once.
TEST(AsyncQueue, EveryValueArrivesOnceAcrossThreads) {
  AsyncQueue<int> queue(8);
  constexpr int kValues = 5000;
  // Indexed by the value itself: a lost value leaves 0 at its place, a duplicate makes 2.
  std::vector<std::atomic<int>> seen(kValues);
  auto done = run_coroutine(
      [&](asio::io_context& context) -> Task<void> {
        std::atomic<int> consumers_done{0};
        for (int c = 0; c < 4; ++c) {
          // Separate strands let the consumers run in parallel on the eight threads, while one
          // consumer's own steps stay in sequence.
          asio::co_spawn(asio::make_strand(context), [&]() -> Task<void> {
            for (;;) {
              auto v = co_await queue.pop();
              if (!v) break;
              ++seen[static_cast<std::size_t>(*v)];
            }
            ++consumers_done;
          }, asio::detached);
        }
        for (int i = 0; i < kValues; ++i) EXPECT_TRUE((co_await queue.push(i)).has_value());
        while (queue.size() > 0) co_await yield();
        // The close ends the consumers' loops: their next pop on the drained queue returns an
        // error.
        queue.close();
        while (consumers_done.load() < 4) co_await yield();
      },
      8);
  ASSERT_TRUE(done);
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << i;
}

}  // namespace
}  // namespace vez
