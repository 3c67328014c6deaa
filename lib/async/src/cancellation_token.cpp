#include "vez/async/cancellation_token.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace vez {

void CancellationToken::cancel() const {
  std::vector<std::function<void(boost::system::error_code)>> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->cancelled_flag.store(true, std::memory_order_release);
    for (auto& [id, complete] : state_->waiters) woken.push_back(std::move(complete));
    state_->waiters.clear();
  }
  for (auto& complete : woken) complete({});
}

CancellationToken::Subscription CancellationToken::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    lock.unlock();
    callback();
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->waiters.emplace(id, [callback = std::move(callback)](boost::system::error_code) { callback(); });
  return Subscription(state_, id);
}

void CancellationToken::Subscription::reset() {
  if (auto state = state_.lock()) state->remove(id_);
  state_.reset();
}

void CancellationToken::State::remove(std::uint64_t id) {
  std::function<void(boost::system::error_code)> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex);
  auto it = waiters.find(id);
  if (it == waiters.end()) return;
  dropped = std::move(it->second);
  waiters.erase(it);
}

void CancellationToken::State::abort(std::uint64_t id) {
  std::function<void(boost::system::error_code)> complete;
  {
    std::lock_guard lock(mutex);
    auto it = waiters.find(id);
    if (it == waiters.end()) return;
    complete = std::move(it->second);
    waiters.erase(it);
  }
  complete(boost::asio::error::operation_aborted);
}

Task<void> CancellationToken::wait() const {
  const CancellationToken keep = *this;  // the state stays alive while this waits
  // A wait given up (the other side of a race won) completes with operation_aborted: a value, not
  // an exception, since it happens on every turn of the loops.
  boost::system::error_code ec;
  co_await keep.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace vez
