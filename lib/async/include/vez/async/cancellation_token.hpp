#pragma once
// The cancellation token of a running pipeline. Copies share one state: cancelling any copy wakes
// every waiter of every copy. Cancelling is idempotent and may be done from any thread.
//
// A loop that must not race every wait against the token subscribes once with `on_cancel`: the
// callback runs (on the cancelling thread) when the token is cancelled, and the loop asks its
// pending wait to stop from there. `is_cancelled` costs one atomic load.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "vez/async/task.hpp"

namespace vez {

class CancellationToken {
  struct State;

 public:
  // Keeps an `on_cancel` callback registered; destroying (or resetting) it removes the callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class CancellationToken;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool is_cancelled() const { return state_->cancelled_flag.load(std::memory_order_acquire); }
  // Runs `callback` once when the token is cancelled (at once, on this thread, when it already
  // is), unless the subscription has been dropped by then. The callback must not block.
  [[nodiscard]] Subscription on_cancel(std::function<void()> callback) const;

  // Completes (with no error) once the token is cancelled, at once when it already is. The wait
  // itself can be cancelled through its completion's cancellation slot: it then completes with
  // operation_aborted.
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    // Only a plain pointer is captured (the caller keeps the token alive while it waits): this
    // compiler destroys captured temporaries of a co_await expression twice.
    State* raw = state_.get();
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [raw](auto handler) { State::add(raw->shared_from_this(), std::move(handler)); }, token);
  }

  // async_wait as a coroutine step; never fails and never throws (a wait given up just ends).
  Task<void> wait() const;

 private:
  struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    bool cancelled = false;  // guarded by mutex
    std::atomic<bool> cancelled_flag{false};  // mirrors `cancelled`, read without the mutex
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::function<void(boost::system::error_code)>> waiters;

    template <typename Handler>
    static void add(const std::shared_ptr<State>& self, Handler handler);
    // Removes and completes one waiter, when it is still waiting.
    void abort(std::uint64_t id);
    // Removes one waiter without completing it.
    void remove(std::uint64_t id);
  };

  std::shared_ptr<State> state_;
};

template <typename Handler>
void CancellationToken::State::add(const std::shared_ptr<State>& self, Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  // Completions always run on the handler's own executor, never inside cancel().
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto complete = [executor, shared](boost::system::error_code ec) {
    boost::asio::post(executor, [shared, ec]() mutable { (*shared)(ec); });
  };
  std::unique_lock lock(self->mutex);
  if (self->cancelled) {
    lock.unlock();
    complete({});
    return;
  }
  const std::uint64_t id = self->next_id++;
  self->waiters.emplace(id, std::move(complete));
  lock.unlock();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(self), id](boost::asio::cancellation_type) {
      if (auto state = weak.lock()) state->abort(id);
    });
  }
}

}  // namespace vez
