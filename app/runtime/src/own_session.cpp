/*
 * Ties a background task to the one running session it was started for. The handle holds the
 * shared runtime cell, the session's id and its cancellation token, so a task can notice that its
 * session is gone even if another now fills the cell. Reads of the cell happen under its lock.
 */
#include "vez/runtime/own_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vez {

namespace asio = boost::asio;

SessionParts parts_of(const RunningSession& session) {
  return SessionParts{.routing_table = session.pipeline.routing_table,
                      .packet_encryptor = session.packet_encryptor,
                      .send_use_case = session.pipeline.send_use_case};
}

std::optional<OwnSession> OwnSession::current(const RuntimeCell& runtime) {
  std::lock_guard guard(runtime->lock);
  if (!runtime->value) return std::nullopt;
  return OwnSession(runtime, runtime->value->id, runtime->value->pipeline.cancel_token);
}

bool OwnSession::is_running() const {
  std::lock_guard guard(runtime_->lock);
  return is(runtime_->value);
}

std::optional<SessionParts> OwnSession::parts() const {
  std::lock_guard guard(runtime_->lock);
  // Checked under the same lock as the read below, so the parts can't come from a successor
  // session.
  if (!is(runtime_->value)) return std::nullopt;
  return parts_of(*runtime_->value);
}

namespace {

Task<void> sleep_on(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  // When the token wins the race the timer is cancelled; redirecting the error keeps that from
  // throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

Task<bool> OwnSession::pause(std::chrono::steady_clock::duration duration) const {
  using namespace asio::experimental::awaitable_operators;
  if (ended_.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  const CancellationToken ended = ended_;  // the token stays alive while this waits
  co_await (ended.wait() || sleep_on(timer));
  // True only if the session is still live, whichever wait finished first.
  co_return !ended.is_cancelled();
}

}  // namespace vez
