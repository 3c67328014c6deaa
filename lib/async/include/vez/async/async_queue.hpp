#pragma once
// A bounded first-in first-out queue between coroutines, safe across the threads of a
// multi-threaded io_context.
//
// - `push` waits while the queue is full (back-pressure); waiting pushers are served in order.
// - `try_push` never waits: it drops the value when the queue is full.
// - `pop` waits for the oldest value; waiting poppers are served in order. `try_pop` never waits.
// - `close` ends every wait with `QueueError::Closed` and refuses later pushes; values that are
//   still queued come out of `pop` first, and only then does `pop` report `Closed`.
// - A waiting `push` or `pop` can be cancelled (per-operation cancellation): it leaves the queue
//   and reports `QueueError::Cancelled`; a cancelled push drops its value.
// Completions are posted to each caller's own executor.
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "vez/async/detail/waiter_queue.hpp"
#include "vez/async/task.hpp"

namespace vez {

enum class QueueError { Closed, Cancelled };

template <typename T>
class AsyncQueue {
 public:
  using PopResult = std::expected<T, QueueError>;
  using PushResult = std::expected<void, QueueError>;

  explicit AsyncQueue(std::size_t capacity) : core_(std::make_shared<Core>(capacity == 0 ? 1 : capacity)) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  Task<PushResult> push(T value) { co_return co_await async_push(std::move(value), boost::asio::use_awaitable); }

  template <typename CompletionToken>
  auto async_push(T value, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(PushResult)>(
        [core = core_](auto handler, T v) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Core::start_push(core, slot, detail::Waiter<void(PushResult)>(std::move(handler)), std::move(v));
        },
        token, std::move(value));
  }

  // True when the value went in; false when it was dropped (queue full or closed).
  bool try_push(T value) {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return false;
    if (auto popper = core_->poppers.pop_front()) {
      std::move(popper->waiter).complete(PopResult(std::move(value)));
      return true;
    }
    if (core_->items.size() >= core_->capacity) return false;
    core_->items.push_back(std::move(value));
    return true;
  }

  // The oldest value at once; `Closed` when the queue is closed and empty; nothing when it is
  // merely empty.
  std::optional<PopResult> try_pop() {
    std::lock_guard lock(core_->mutex);
    if (!core_->items.empty()) {
      PopResult value(std::move(core_->items.front()));
      core_->items.pop_front();
      if (auto pusher = core_->pushers.pop_front()) {
        core_->items.push_back(std::move(pusher->payload));
        std::move(pusher->waiter).complete(PushResult());
      }
      return value;
    }
    if (core_->closed) return PopResult(std::unexpected(QueueError::Closed));
    return std::nullopt;
  }

  Task<PopResult> pop() { co_return co_await async_pop(boost::asio::use_awaitable); }

  template <typename CompletionToken>
  auto async_pop(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(PopResult)>(
        [core = core_](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Core::start_pop(core, slot, detail::Waiter<void(PopResult)>(std::move(handler)));
        },
        token);
  }

  void close() {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    while (auto pusher = core_->pushers.pop_front()) {
      std::move(pusher->waiter).complete(PushResult(std::unexpected(QueueError::Closed)));
    }
    while (auto popper = core_->poppers.pop_front()) {
      std::move(popper->waiter).complete(PopResult(std::unexpected(QueueError::Closed)));
    }
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }
  std::size_t capacity() const { return core_->capacity; }

 private:
  using Pushers = detail::WaiterQueue<void(PushResult), T>;
  using Poppers = detail::WaiterQueue<void(PopResult)>;

  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    // Guards everything below. Completions are only posted under it, never run.
    std::mutex mutex;
    std::deque<T> items;
    bool closed = false;
    Pushers pushers;  // only while `items` is full
    Poppers poppers;  // only while `items` is empty

    static void start_push(const std::shared_ptr<Core>& core, boost::asio::cancellation_slot slot,
                           detail::Waiter<void(PushResult)> waiter, T value) {
      std::lock_guard lock(core->mutex);
      if (core->closed) {
        std::move(waiter).complete(PushResult(std::unexpected(QueueError::Closed)));
        return;
      }
      if (auto popper = core->poppers.pop_front()) {
        std::move(popper->waiter).complete(PopResult(std::move(value)));
        std::move(waiter).complete(PushResult());
        return;
      }
      if (core->items.size() < core->capacity) {
        core->items.push_back(std::move(value));
        std::move(waiter).complete(PushResult());
        return;
      }
      auto ticket = core->pushers.push_back(std::move(waiter), std::move(value));
      detail::install_cancellation<Core, Pushers>(
          slot, core, std::move(ticket), [](Core& c) -> Pushers& { return c.pushers; },
          PushResult(std::unexpected(QueueError::Cancelled)));
    }

    static void start_pop(const std::shared_ptr<Core>& core, boost::asio::cancellation_slot slot,
                          detail::Waiter<void(PopResult)> waiter) {
      std::lock_guard lock(core->mutex);
      if (!core->items.empty()) {
        PopResult value(std::move(core->items.front()));
        core->items.pop_front();
        if (auto pusher = core->pushers.pop_front()) {
          core->items.push_back(std::move(pusher->payload));
          std::move(pusher->waiter).complete(PushResult());
        }
        std::move(waiter).complete(std::move(value));
        return;
      }
      if (core->closed) {
        std::move(waiter).complete(PopResult(std::unexpected(QueueError::Closed)));
        return;
      }
      auto ticket = core->poppers.push_back(std::move(waiter));
      detail::install_cancellation<Core, Poppers>(
          slot, core, std::move(ticket), [](Core& c) -> Poppers& { return c.poppers; },
          PopResult(std::unexpected(QueueError::Cancelled)));
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace vez
