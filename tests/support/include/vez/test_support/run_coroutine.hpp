#pragma once
// Running a coroutine to its end from a test, on an io_context of its own with several threads.
//
//   auto value = vez::test_support::run_coroutine([&]() -> vez::Task<int> { co_return 1; });
//   run_coroutine([&](boost::asio::io_context& context) -> vez::Task<void> { ... });
//
// The coroutine runs on a strand of an io_context that runs on `threads` threads; coroutines it
// spawns on `co_await this_coro::executor` share that strand. For work that truly runs in
// parallel, spawn on `boost::asio::make_strand(context)` (the second form hands the io_context
// in). Keep every coroutine that uses `||` of the awaitable operators on a strand (or on a
// one-thread io_context): Asio's cancellation slots are not thread-safe, and the branches of `||`
// run on the executor of the coroutine that awaits it.
//
// The call waits at most `timeout` for the coroutine to finish. On time-out it records a test
// failure, stops the io_context and returns nothing (the coroutine's frame is destroyed with the
// io_context). An exception from the coroutine is rethrown here.
//
// Once the coroutine has finished, the io_context runs on until every task it started has ended
// (a stopped session's loops wind down after the stop), for at most `drain_patience`: a frame
// still waiting when the io_context is destroyed is never freed. Tasks still running after that
// are a test failure: stop what the test started (sessions, servers) before its coroutine ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "vez/async/task.hpp"

namespace vez::test_support {

// Lets the other coroutines ready on this executor run before this one goes on.
inline Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

template <typename MakeTask>
auto run_coroutine(MakeTask make_task, int threads = 4,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   std::chrono::milliseconds drain_patience = std::chrono::seconds(10)) {
  constexpr bool kWantsContext = std::is_invocable_v<MakeTask&, boost::asio::io_context&>;
  using TaskType = typename std::conditional_t<kWantsContext, std::invoke_result<MakeTask&, boost::asio::io_context&>,
                                               std::invoke_result<MakeTask&>>::type;
  using T = typename TaskType::value_type;
  using Out = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  auto strand = boost::asio::make_strand(context);
  auto future = [&] {
    if constexpr (kWantsContext) {
      return boost::asio::co_spawn(strand, make_task(context), boost::asio::use_future);
    } else {
      return boost::asio::co_spawn(strand, make_task(), boost::asio::use_future);
    }
  }();
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] { context.run(); });

  Out out{};
  std::exception_ptr error;
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish within " << timeout.count() << " ms";
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        future.get();
        out = true;
      } else {
        out.emplace(future.get());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Without the guard, the threads return from run() once no task is left.
    work.reset();
    const auto deadline = std::chrono::steady_clock::now() + drain_patience;
    while (!context.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!context.stopped()) {
      ADD_FAILURE() << "tasks that the coroutine started were still running " << drain_patience.count()
                    << " ms after it finished";
    }
  }
  context.stop();
  for (auto& r : runners) r.join();
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace vez::test_support
