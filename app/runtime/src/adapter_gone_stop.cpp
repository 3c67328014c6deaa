/*
 * Waits on a strand of its own until the session's pipeline token is cancelled, then runs the stop
 * routine for that session alone.
 */
#include "vez/runtime/adapter_gone_stop.hpp"

#include <boost/asio/strand.hpp>

#include <utility>

#include "vez/async/spawn.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"

namespace vez {

Task<void> stop_when_adapter_gone(AppState state, OwnSession session, HttpClientOptions http) {
  const CancellationToken ended = session.ended();  // alive while this waits
  // An ordinary stop cancels this token too; stop_own_session then finds the session gone from the
  // `runtime` cell and does nothing.
  co_await ended.wait();
  (void)co_await stop_own_session(std::move(state), session.id(), std::move(http));
}

void start_adapter_gone_stop(const boost::asio::any_io_executor& executor, AppState state, OwnSession session,
                             HttpClientOptions http) {
  spawn_task(boost::asio::make_strand(executor),
             stop_when_adapter_gone(std::move(state), std::move(session), std::move(http)), "adapter gone stop");
}

}  // namespace vez
