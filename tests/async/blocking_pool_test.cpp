#include "vez/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test_support::run_coroutine;

// The call runs on a pool thread, not on a thread of the io_context, and the coroutine resumes
// on its own strand.
TEST(RunBlocking, RunsOffTheRuntimeAndResumesOnTheCallersExecutor) {
  asio::io_context context;
  auto strand = asio::make_strand(context);
  std::thread::id runtime_thread;
  std::thread::id call_thread;
  bool resumed_on_strand = false;
  int value = 0;
  asio::co_spawn(strand, [&]() -> Task<void> {
    runtime_thread = std::this_thread::get_id();
    auto call = [&call_thread] {
      call_thread = std::this_thread::get_id();
      return 42;
    };
    auto r = co_await run_blocking(std::move(call));
    value = r.value_or(-1);
    resumed_on_strand = strand.running_in_this_thread();
  }, asio::detached);
  context.run();  // returns only after the coroutine has resumed: the call keeps work outstanding
  EXPECT_EQ(value, 42);
  EXPECT_NE(call_thread, runtime_thread);
  EXPECT_TRUE(resumed_on_strand);
}

TEST(RunBlocking, VoidCallsAndThrowingCalls) {
  auto done = run_coroutine([]() -> Task<void> {
    bool ran = false;
    auto set_ran = [&ran] { ran = true; };
    auto v = co_await run_blocking(std::move(set_ran));
    EXPECT_TRUE(v.has_value());
    EXPECT_TRUE(ran);
    auto throws = []() -> int { throw std::runtime_error("boom"); };
    auto t = co_await run_blocking(std::move(throws));
    EXPECT_FALSE(t.has_value());
    EXPECT_TRUE(!t.has_value() && t.error() == BlockingError::Threw);
  });
  ASSERT_TRUE(done);
}

// A cancelled wait resumes at once; the call runs on to its end with what it owns.
TEST(RunBlocking, CancelledWaitResumesWhileTheCallRunsOn) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<int>>();
  auto finished_future = finished->get_future();
  auto done = run_coroutine([&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto gate = release->get_future().share();
    // Every call here is a named lambda, never a temporary inside the co_await expression: GCC 12
    // mishandles a lambda temporary there (its captures are freed while the call still runs).
    auto call = [gate, finished, owned = std::make_unique<int>(7)] {
      gate.wait();
      finished->set_value(*owned);
      return *owned;
    };
    auto outcome = co_await (run_blocking(std::move(call)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(outcome.index(), 1u);
  });
  ASSERT_TRUE(done);
  release->set_value();
  ASSERT_EQ(finished_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(finished_future.get(), 7);
}

TEST(RunBlocking, CancellationAfterCompletionKeepsTheResult) {
  auto done = run_coroutine([]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    auto five = [] { return 5; };
    auto outcome = co_await (run_blocking(std::move(five)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(outcome.index(), 0u);
    if (outcome.index() == 0) {
      EXPECT_EQ(std::get<0>(outcome).value_or(0), 5);
    }
  });
  ASSERT_TRUE(done);
}

// Calls that wait for each other all run at once: a long wait never holds the others back.
TEST(RunBlocking, WaitingCallsDoNotStarveEachOther) {
  constexpr int kCalls = 24;
  auto all_started = std::make_shared<std::latch>(kCalls);
  auto done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> returned{0};
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(asio::make_strand(context), [&, all_started]() -> Task<void> {
        auto meet = [all_started] {
          all_started->arrive_and_wait();
          return true;
        };
        auto r = co_await run_blocking(std::move(meet));
        if (r.value_or(false)) ++returned;
      }, asio::detached);
    }
    while (returned.load() < kCalls) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });
  ASSERT_TRUE(done);
  EXPECT_GE(BlockingPool::instance().thread_count(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace vez
