#pragma once
// The process-wide pool for calls that block a thread (driver reads and writes, waits for address
// changes), so that no thread of the asynchronous runtime ever waits on them.
//
// The pool grows on demand: a job that finds no idle thread gets a new one (up to 512), and a
// thread that has had nothing to do for 10 seconds ends. A long wait in one job therefore never
// holds back the others.
//
// `run_blocking(fn)` runs `fn` on the pool and resumes the awaiting coroutine on its own executor
// with fn's result. The wait can be cancelled (per-operation cancellation, e.g. through `||` of the
// awaitable operators): the coroutine then resumes at once with `BlockingError::Cancelled`, while
// `fn` runs on to its end and its result is discarded; `fn` owns everything it touches (it is
// moved into the pool), so it never refers to the coroutine's frame. An exception thrown by `fn`
// becomes `BlockingError::Threw`. While `fn` runs, the awaiting executor has outstanding work.
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "vez/async/detail/waiter_queue.hpp"
#include "vez/async/task.hpp"

namespace vez {

enum class BlockingError { Cancelled, Threw };

template <typename R>
using BlockingResult = std::expected<R, BlockingError>;

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  static constexpr std::size_t kMaxThreads = 512;

  // The process's pool; it lives until the process ends.
  static BlockingPool& instance();

  // Runs the job on a pool thread. Jobs must not throw.
  void submit(Job job);

  // Threads now in the pool, busy or idle (for tests and diagnostics).
  std::size_t thread_count() const;

 private:
  BlockingPool() = default;
  void worker();

  // Guards every member below.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

namespace detail {

template <typename Result>
struct BlockingCall {
  using Signature = void(Result);
  // Guards `waiter`: the pool's completion and a cancellation race for it; the first one wins.
  std::mutex mutex;
  std::optional<Waiter<Signature>> waiter;

  std::optional<Waiter<Signature>> take() {
    std::lock_guard lock(mutex);
    auto w = std::move(waiter);
    waiter.reset();
    return w;
  }
};

template <typename Result, typename Handler, typename F>
void start_blocking(Handler handler, F fn) {
  using boost::asio::cancellation_type;
  auto call = std::make_shared<BlockingCall<Result>>();
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  call->waiter.emplace(std::move(handler));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<BlockingCall<Result>>(call)](cancellation_type type) {
      if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
          cancellation_type::none) {
        return;
      }
      if (auto c = weak.lock()) {
        if (auto w = c->take()) std::move(*w).complete(Result(std::unexpected(BlockingError::Cancelled)));
      }
    });
  }
  BlockingPool::instance().submit([call, fn = std::move(fn)]() mutable {
    std::optional<Result> result;
    try {
      if constexpr (std::is_void_v<typename Result::value_type>) {
        std::invoke(fn);
        result.emplace();
      } else {
        result.emplace(std::invoke(fn));
      }
    } catch (...) {
      result.emplace(std::unexpected(BlockingError::Threw));
    }
    if (auto w = call->take()) std::move(*w).complete(std::move(*result));
  });
}

}  // namespace detail

template <typename F>
Task<BlockingResult<std::invoke_result_t<F&>>> run_blocking(F fn) {
  using Result = BlockingResult<std::invoke_result_t<F&>>;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, F f) {
        detail::start_blocking<Result>(std::move(handler), std::move(f));
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace vez
