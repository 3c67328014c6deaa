// Running a test's coroutine: the tasks it leaves behind are run to their end before the
// io_context goes, and one that never ends is a test failure rather than a frame left waiting.
#include "vez/test_support/run_coroutine.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "vez/async/spawn.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_coroutine;

Task<void> sleep_then_mark(asio::steady_timer::duration duration, std::shared_ptr<std::atomic<bool>> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  ended->store(true);
}

TEST(RunCoroutine, ATaskStillEndingWhenTheCoroutineFinishesRunsToItsEnd) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto value = run_coroutine([&](asio::io_context& context) -> Task<int> {
    spawn_task(asio::make_strand(context), sleep_then_mark(200ms, ended), "winding down");
    co_return 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(ended->load());
}

TEST(RunCoroutine, ATaskThatNeverEndsIsAFailure) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  bool done = false;
  EXPECT_NONFATAL_FAILURE(
      done = run_coroutine(
          [&](asio::io_context& context) -> Task<void> {
            spawn_task(asio::make_strand(context), sleep_then_mark(asio::steady_timer::duration::max(), ended),
                       "never ends");
            co_return;
          },
          4, 60s, 100ms),
      "still running 100 ms after it finished");
  EXPECT_TRUE(done) << "the coroutine itself finished";
  EXPECT_FALSE(ended->load());
}

}  // namespace
}  // namespace vez
