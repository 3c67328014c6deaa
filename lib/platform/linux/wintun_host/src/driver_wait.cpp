/*
 * Waits until a read-wait event or the shutdown event is signalled, either by blocking a thread in
 * poll or by suspending a coroutine on an Asio executor. Both events are file descriptors, the
 * first passed as a number inside a void pointer. The coroutine form needs watch() first, which
 * duplicates both descriptors and starts a standing wait on the shutdown one. Neither form reads
 * the descriptors, so a signal stays visible until its owner clears it.
 */
#include "vez/platform/driver_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vez::platform {

// To be called right after the failed call, before another one changes errno.
int last_error() { return errno; }

std::string error_text(int error) { return std::strerror(error); }

bool is_no_more_items(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// On failure fd_ is negative; waiting on such an event reports failure instead of blocking.
ShutdownEvent::ShutdownEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ShutdownEvent::~ShutdownEvent() {
  if (fd_ >= 0) close(fd_);
}

void ShutdownEvent::set() {
  // The flag is stored before the write, so a thread woken through the descriptor already finds
  // is_set() true.
  set_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}

bool ShutdownEvent::is_set() const { return set_.load(std::memory_order_acquire); }

WaitOutcome wait_for_event_or_shutdown(void* read_wait_event, const ShutdownEvent& shutdown) {
  const int event = static_cast<int>(reinterpret_cast<std::intptr_t>(read_wait_event));
  if (event < 0 || shutdown.fd_ < 0) return WaitOutcome::Failed;
  for (;;) {
    // Shutdown is looked at first, so it wins when both are ready.
    pollfd fds[2] = {{shutdown.fd_, POLLIN, 0}, {event, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WaitOutcome::Failed;
    if (fds[0].revents != 0) return WaitOutcome::Shutdown;
    if (fds[1].revents & POLLIN) return WaitOutcome::EventSignalled;
    // Only an error or hang-up is left here; polling again would return at once and spin.
    if (fds[1].revents != 0) return WaitOutcome::Failed;
  }
}

// Shared between AsyncReadWait and a running wait(), which may outlive a call to watch() or the
// owner. `shutdown_seen` is a plain bool, so wait() and the shutdown handler must not run at the
// same time on different threads.
struct AsyncReadWait::Watched {
  explicit Watched(const boost::asio::any_io_executor& executor) : event(executor), shutdown(executor) {}
  boost::asio::posix::stream_descriptor event;     // a duplicate of the read-wait event
  boost::asio::posix::stream_descriptor shutdown;  // a duplicate of the shutdown event
  bool shutdown_seen = false;
};

AsyncReadWait::AsyncReadWait(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

// A suspended wait() holds its own reference to the pair, so dropping ours would not end it.
// Closing the descriptors does, and it then reports Cancelled.
AsyncReadWait::~AsyncReadWait() {
  if (!watched_) return;
  boost::system::error_code ignored;
  watched_->event.close(ignored);
  watched_->shutdown.close(ignored);
}

bool AsyncReadWait::watch(void* read_wait_event, const ShutdownEvent& shutdown) {
  if (watched_) {
    boost::system::error_code ignored;
    watched_->event.close(ignored);  // the pending shutdown wait of the old pair ends aborted
    watched_->shutdown.close(ignored);
    watched_.reset();
  }
  const int event = static_cast<int>(reinterpret_cast<std::intptr_t>(read_wait_event));
  if (event < 0 || shutdown.fd_ < 0) return false;
  // The stream descriptors close what they hold; duplicates leave the caller's descriptors open.
  const int event_copy = fcntl(event, F_DUPFD_CLOEXEC, 0);
  if (event_copy < 0) return false;
  const int shutdown_copy = fcntl(shutdown.fd_, F_DUPFD_CLOEXEC, 0);
  if (shutdown_copy < 0) {
    close(event_copy);
    return false;
  }
  auto watched = std::make_shared<Watched>(executor_);
  boost::system::error_code ec;
  watched->event.assign(event_copy, ec);
  if (ec) {
    close(event_copy);
    close(shutdown_copy);
    return false;
  }
  watched->shutdown.assign(shutdown_copy, ec);
  if (ec) {
    // The event's duplicate already belongs to `watched`, which closes it on return; only this one
    // is still loose.
    close(shutdown_copy);
    return false;
  }
  // One wait on the shutdown event for the pair's whole life: when it is set, the pending (or the
  // next) wait on the read-wait event ends.
  watched->shutdown.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               [weak = std::weak_ptr<Watched>(watched)](const boost::system::error_code& error) {
                                 if (error) return;
                                 if (auto w = weak.lock()) {
                                   w->shutdown_seen = true;
                                   w->event.cancel();
                                 }
                               });
  watched_ = std::move(watched);
  return true;
}

bool AsyncReadWait::watching() const { return watched_ != nullptr; }

Task<WaitOutcome> AsyncReadWait::wait() {
  auto watched = watched_;
  if (!watched) co_return WaitOutcome::Failed;
  // A shutdown seen while no wait was pending had nothing to cancel, so it is caught here.
  if (watched->shutdown_seen) co_return WaitOutcome::Shutdown;
  auto [ec] = co_await watched->event.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  // Checked before `ec`, because shutdown ends the wait by cancelling it and would otherwise be
  // reported as Cancelled.
  if (watched->shutdown_seen) co_return WaitOutcome::Shutdown;
  if (ec == boost::asio::error::operation_aborted) co_return WaitOutcome::Cancelled;
  if (ec) co_return WaitOutcome::Failed;
  co_return WaitOutcome::EventSignalled;
}

void AsyncReadWait::cancel() {
  // Ends a pending wait only; the pair stays watched and wait() may be called again.
  if (watched_) watched_->event.cancel();
}

}  // namespace vez::platform
