#include "vez/async/async_mutex.hpp"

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
#include <random>
#include <vector>

#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test_support::run_coroutine;

using test_support::yield;

Task<void> pause(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Many coroutines on several threads: never two inside at once, and no increment is lost.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  long counter = 0;  // guarded by `mutex` only
  constexpr int kWorkers = 16;
  constexpr int kRounds = 200;

  auto done = run_coroutine(
      [&](asio::io_context& context) -> Task<void> {
        std::atomic<int> finished{0};
        for (int w = 0; w < kWorkers; ++w) {
          asio::co_spawn(asio::make_strand(context), [&]() -> Task<void> {
            for (int i = 0; i < kRounds; ++i) {
              auto guard = co_await mutex.lock();
              EXPECT_TRUE(guard.has_value());
              int now = ++inside;
              int seen = most_inside.load();
              while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
              }
              long before = counter;
              co_await yield();  // let other threads run while the lock is held
              counter = before + 1;
              --inside;
            }
            ++finished;
          }, asio::detached);
        }
        while (finished.load() < kWorkers) co_await pause(std::chrono::microseconds(200));
      },
      8);
  ASSERT_TRUE(done);
  EXPECT_EQ(counter, long{kWorkers} * kRounds);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Waiters get the lock in the order in which they started waiting.
TEST(AsyncMutex, HandsTheLockOnInArrivalOrder) {
  asio::io_context context;  // one thread: the spawned coroutines start in spawn order
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(context, [&, i]() -> Task<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await yield();
    }, asio::detached);
  }
  context.poll();
  EXPECT_EQ(mutex.waiting(), 10u);
  EXPECT_FALSE(mutex.try_lock().has_value());  // held, and no barging past the waiters
  held.reset();
  context.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, GuardUnlocksOnDestructionMoveAndUnlock) {
  AsyncMutex mutex;
  {
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  AsyncLockGuard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  first.reset();  // the moved-from guard unlocks nothing
  EXPECT_FALSE(mutex.try_lock().has_value());
  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  // Assigning over a guard releases the lock it held.
  *again = AsyncLockGuard();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A guard outliving its mutex unlocks harmlessly.
TEST(AsyncMutex, GuardMayOutliveTheMutex) {
  std::optional<AsyncLockGuard> guard;
  {
    AsyncMutex mutex;
    guard = mutex.try_lock();
  }
  guard.reset();
  SUCCEED();
}

// A waiter that gives up (`||` with a timer) leaves the queue; the lock passes to the next waiter,
// and no grant is lost or doubled.
TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  AsyncMutex mutex;
  auto done = run_coroutine([&]() -> Task<void> {
    auto held = mutex.try_lock();
    EXPECT_TRUE(held.has_value());
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer gave_up(ex, std::chrono::milliseconds(20));
    auto outcome = co_await (mutex.lock() || gave_up.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(outcome.index(), 1u);  // the timer won
    EXPECT_EQ(mutex.waiting(), 0u);

    bool second_got_it = false;
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto guard = co_await mutex.lock();
      second_got_it = guard.has_value();
    }, asio::detached);
    while (mutex.waiting() == 0) co_await yield();
    held.reset();
    while (!second_got_it) co_await yield();
    EXPECT_TRUE(second_got_it);
  });
  ASSERT_TRUE(done);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Waiters giving up at random moments while others hold and release the lock, on eight threads:
// the lock is always exclusive and free again at the end.
TEST(AsyncMutex, RandomCancellationsNeverLoseTheLock) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::atomic<int> granted{0};
  std::atomic<int> gave_up{0};
  constexpr int kWorkers = 12;
  constexpr int kRounds = 150;
  auto done = run_coroutine(
      [&](asio::io_context& context) -> Task<void> {
        std::atomic<int> finished{0};
        for (int w = 0; w < kWorkers; ++w) {
          // Each worker on a strand of its own: the workers run in parallel, and each one's `||`
          // stays on one strand.
          asio::co_spawn(asio::make_strand(context), [&, w]() -> Task<void> {
            std::minstd_rand random(static_cast<unsigned>(w) + 1);
            for (int i = 0; i < kRounds; ++i) {
              auto wait = std::chrono::microseconds(random() % 300);
              asio::steady_timer timer(co_await asio::this_coro::executor, wait);
              auto outcome = co_await (mutex.lock() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
              if (outcome.index() == 0 && std::get<0>(outcome).has_value()) {
                auto guard = std::move(*std::get<0>(outcome));
                if (++inside != 1) ++violations;
                co_await pause(std::chrono::microseconds(random() % 100));
                --inside;
                ++granted;
              } else {
                ++gave_up;
              }
            }
            ++finished;
          }, asio::detached);
        }
        while (finished.load() < kWorkers) co_await pause(std::chrono::microseconds(500));
      },
      8);
  ASSERT_TRUE(done);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(granted.load() + gave_up.load(), kWorkers * kRounds);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// The waiter resumes on its own executor, here a strand, whichever thread unlocked.
TEST(AsyncMutex, ResumesOnTheWaitersExecutor) {
  asio::io_context context;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto strand = asio::make_strand(context);
  bool on_strand = false;
  asio::co_spawn(strand, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    on_strand = strand.running_in_this_thread();
  }, asio::detached);
  std::thread runner([&] { context.run(); });
  while (mutex.waiting() == 0) std::this_thread::yield();
  std::thread([&] { held.reset(); }).join();
  runner.join();
  EXPECT_TRUE(on_strand);
}

}  // namespace
}  // namespace vez
