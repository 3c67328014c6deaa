#pragma once
// Waiting for a port operation that the loops may have to give up on.
//
// `abandonable(op)` runs `op` as a task of its own on the caller's executor and waits for its
// result. When the wait is cancelled (the loop's token fired) it completes at once with none:
// the task is asked to stop through its own cancellation slot and, whether or not it listens,
// finishes on its own later and its result is dropped. Everything the task uses must therefore
// be owned by it (shared references), never borrowed from the waiting loop.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vez/pipeline/ports.hpp"

namespace vez::detail {

template <typename T>
struct AbandonableState {
  std::mutex mutex;
  std::optional<T> result;                              // guarded by mutex
  std::function<void(std::optional<T>)> waiter;         // guarded by mutex
  bool finished = false;                                // guarded by mutex
  boost::asio::cancellation_signal stop;                // used on the caller's executor only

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

template <typename T>
Task<std::optional<T>> abandonable(Task<T> op) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<AbandonableState<T>>();
  boost::asio::co_spawn(
      executor,
      [state, op = std::move(op)]() mutable -> Task<void> { state->deliver(co_await std::move(op)); },
      boost::asio::bind_cancellation_slot(state->stop.slot(), boost::asio::detached));

  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
      [state](auto handler) {
        auto handler_executor = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto complete = [handler_executor, shared](std::optional<T> value) {
          boost::asio::post(handler_executor,
                            [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
        };
        std::unique_lock lock(state->mutex);
        if (state->finished) {
          auto value = std::move(state->result);
          lock.unlock();
          complete(std::move(value));
          return;
        }
        state->waiter = complete;
        lock.unlock();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(state)](boost::asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::function<void(std::optional<T>)> w;
            {
              std::lock_guard guard(s->mutex);
              w = std::move(s->waiter);
              s->waiter = nullptr;
            }
            if (!w) return;
            s->stop.emit(boost::asio::cancellation_type::terminal);
            w(std::nullopt);
          });
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace vez::detail
