#include "vez/async/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>


namespace vez {

using Signature = void(boost::system::error_code);

struct AsyncMutex::Core {
  // Guards `locked` and `waiters`. Completions are only posted under it, never run.
  std::mutex mutex;
  bool locked = false;
  detail::WaiterQueue<Signature> waiters;

  detail::WaiterQueue<Signature>& queue() { return waiters; }

  // Passes the lock to the oldest waiter, or frees it.
  void release() {
    std::lock_guard lock(mutex);
    auto next = waiters.pop_front();
    if (next) {
      std::move(next->waiter).complete(boost::system::error_code{});
    } else {
      locked = false;
    }
  }
};

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncLockGuard::~AsyncLockGuard() { unlock(); }

void AsyncLockGuard::unlock() {
  if (!core_) return;
  auto core = std::static_pointer_cast<AsyncMutex::Core>(std::exchange(core_, nullptr));
  core->release();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}

Task<std::expected<AsyncLockGuard, boost::system::error_code>> AsyncMutex::lock() {
  auto [ec] = co_await async_acquire(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return adopt();
}

std::optional<AsyncLockGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return AsyncLockGuard(core_);
}

AsyncLockGuard AsyncMutex::adopt() { return AsyncLockGuard(core_); }

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

void AsyncMutex::start_acquire(boost::asio::cancellation_slot slot, detail::Waiter<Signature> waiter) {
  std::unique_lock lock(core_->mutex);
  if (!core_->locked) {
    core_->locked = true;
    lock.unlock();
    std::move(waiter).complete(boost::system::error_code{});
    return;
  }
  // The hook goes in before the mutex is released, so nobody can complete this waiter (and
  // resume its coroutine, which owns the slot) while the slot is being written.
  auto ticket = core_->waiters.push_back(std::move(waiter));
  detail::install_cancellation<Core, detail::WaiterQueue<Signature>>(
      slot, core_, std::move(ticket), [](Core& c) -> detail::WaiterQueue<Signature>& { return c.queue(); },
      boost::system::error_code(boost::asio::error::operation_aborted));
}

}  // namespace vez
