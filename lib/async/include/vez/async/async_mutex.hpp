#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking its thread.
//
// - Fair: the lock is handed to waiters strictly in the order in which they started waiting; an
//   unlock with waiters passes ownership straight to the oldest one (nobody can barge in).
// - A waiter resumes on its own executor (the completion is posted, never run inside unlock).
// - Works across the threads of a multi-threaded io_context; the guard may be released on any
//   thread.
// - A wait can be cancelled (per-operation cancellation, e.g. through `||` of the awaitable
//   operators); a cancelled waiter leaves the queue and gets `operation_aborted`, and the lock is
//   never lost or granted twice.
// - The mutex may be destroyed while a guard still exists: the guard keeps the shared state alive.
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "vez/async/detail/waiter_queue.hpp"
#include "vez/async/task.hpp"

namespace vez {

class AsyncMutex;

// Ownership of an AsyncMutex; unlocks when destroyed (or on `unlock`). Move-only.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  AsyncLockGuard(AsyncLockGuard&& other) noexcept = default;
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept;
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard();

  bool owns_lock() const { return core_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  // Releases the lock now (no effect when it owns none).
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncLockGuard(std::shared_ptr<void> core) : core_(std::move(core)) {}
  std::shared_ptr<void> core_;
};

class AsyncMutex {
 public:
  struct Core;

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is this caller's. Fails only with `operation_aborted` when the wait is
  // cancelled.
  Task<std::expected<AsyncLockGuard, boost::system::error_code>> lock();

  // The lock at once, or nothing when it is held or others are waiting for it.
  std::optional<AsyncLockGuard> try_lock();

  // The asynchronous operation underneath `lock`: completes with an empty error code once the
  // caller owns the lock; the caller then adopts it with `adopt`.
  template <typename CompletionToken>
  auto async_acquire(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          start_acquire(slot, detail::Waiter<void(boost::system::error_code)>(std::move(handler)));
        },
        token);
  }
  // The guard for a lock that `async_acquire` has granted.
  AsyncLockGuard adopt();

  // How many callers wait for the lock now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  void start_acquire(boost::asio::cancellation_slot slot, detail::Waiter<void(boost::system::error_code)> waiter);
  std::shared_ptr<Core> core_;
};

}  // namespace vez
