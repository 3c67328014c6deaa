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
    for (auto& [id, complete] : state_->waiters) woken.push_back(std::move(complete));
    state_->waiters.clear();
  }
  for (auto& complete : woken) complete({});
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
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
