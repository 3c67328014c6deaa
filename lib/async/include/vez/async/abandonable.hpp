#pragma once
// Waiting for a port operation that the loops may have to give up on.
//
// `abandonable(op)` runs `op` as a task of its own on the caller's executor and waits for its
// result. When the wait is cancelled (the loop's token fired) it completes at once with none, and
// the task is asked to stop: a port that honours cancellation ends at once and lets go of what it
// holds; one that does not finishes on its own later (an adapter read when the next packet
// comes) and its result is dropped. Everything the task uses must therefore be owned by it
// (shared references), never borrowed from the waiting loop.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vez/async/cancellation_token.hpp"
#include "vez/async/spawn.hpp"
#include "vez/async/task.hpp"

namespace vez::detail {

template <typename T>
struct AbandonableState : std::enable_shared_from_this<AbandonableState<T>> {
  std::mutex mutex;
  std::optional<T> result;                              // guarded by mutex
  std::function<void(std::optional<T>)> waiter;         // guarded by mutex
  bool finished = false;                                // guarded by mutex
  CancellationToken stop;                               // fired when the waiter gives up

  // Hands the result to the waiter, or keeps it for a waiter that comes later.
  void deliver(T value) {
    std::function<void(std::optional<T>)> w;
    {
      std::lock_guard lock(mutex);
      finished = true;
      if (!waiter) {
        result = std::move(value);
        return;
      }
      w = std::move(waiter);
      waiter = nullptr;
    }
    w(std::move(value));
  }
};

// The task itself. Its parameters live in its own frame, so the state outlives the waiter.
template <typename T>
Task<void> run_abandonable(std::shared_ptr<AbandonableState<T>> state, Task<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (state->stop.wait() || std::move(op));
  if (outcome.index() == 1) state->deliver(std::move(std::get<1>(outcome)));
}

template <typename T>
Task<std::optional<T>> abandonable(Task<T> op) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<AbandonableState<T>>();
  spawn_task(executor, run_abandonable(state, std::move(op)), "abandonable port operation");

  // The initiation captures a plain pointer only (the frame's `state` keeps the state alive across
  // the wait): this compiler destroys captured temporaries of a co_await expression twice.
  auto* raw = state.get();
  std::optional<T> result =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
      [raw](auto handler) {
        auto shared_state = raw->shared_from_this();
        auto handler_executor = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto complete = [handler_executor, shared](std::optional<T> value) {
          boost::asio::post(handler_executor,
                            [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
        };
        std::unique_lock lock(shared_state->mutex);
        if (shared_state->finished) {
          auto value = std::move(shared_state->result);
          lock.unlock();
          complete(std::move(value));
          return;
        }
        shared_state->waiter = complete;
        lock.unlock();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(shared_state)](boost::asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::function<void(std::optional<T>)> w;
            {
              std::lock_guard guard(s->mutex);
              w = std::move(s->waiter);
              s->waiter = nullptr;
            }
            if (!w) return;
            s->stop.cancel();
            w(std::nullopt);
          });
        }
      },
      boost::asio::use_awaitable);
  co_return result;
}

}  // namespace vez::detail
