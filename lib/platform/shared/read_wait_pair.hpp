#pragma once
// The asynchronous read wait's pair of watched events, the same on every system but for the
// handle type (`Handle`: an Asio object that owns a duplicate of one event and has `close`,
// `cancel` and an asynchronous wait, started by the system's `StartWait(handle, handler)`).
//
// One wait on the shutdown event runs for the pair's whole life: when it is set, the pending (or
// the next) wait on the read-wait event ends with Shutdown.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "vez/async/task.hpp"
#include "vez/platform/driver_wait.hpp"

namespace vez::platform::detail {

template <typename Handle>
struct ReadWaitPair {
  explicit ReadWaitPair(const boost::asio::any_io_executor& executor) : event(executor), shutdown(executor) {}

  // The pending waits end aborted.
  void close() {
    boost::system::error_code ignored;
    event.close(ignored);
    shutdown.close(ignored);
  }

  Handle event;     // a duplicate of the read-wait event
  Handle shutdown;  // a duplicate of the shutdown event
  bool shutdown_seen = false;
};

template <typename Pair, typename StartWait>
void watch_shutdown(const std::shared_ptr<Pair>& pair, StartWait start_wait) {
  start_wait(pair->shutdown, [weak = std::weak_ptr<Pair>(pair)](const boost::system::error_code& error) {
    if (error) return;
    if (auto watched = weak.lock()) {
      watched->shutdown_seen = true;
      watched->event.cancel();
    }
  });
}

template <typename Pair, typename StartWait>
Task<WaitOutcome> wait_on(std::shared_ptr<Pair> pair, StartWait start_wait) {
  if (!pair) co_return WaitOutcome::Failed;
  if (pair->shutdown_seen) co_return WaitOutcome::Shutdown;
  auto [ec] = co_await start_wait(pair->event, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (pair->shutdown_seen) co_return WaitOutcome::Shutdown;
  if (ec == boost::asio::error::operation_aborted) co_return WaitOutcome::Cancelled;
  if (ec) co_return WaitOutcome::Failed;
  co_return WaitOutcome::EventSignalled;
}

}  // namespace vez::platform::detail
