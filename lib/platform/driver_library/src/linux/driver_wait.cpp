/*
 * Lets a reader wait until the driver's read event or the program's shutdown event is signalled,
 * either by blocking in poll or through Asio. Both events are file descriptors, the driver's
 * arriving as an integer inside a void pointer. ShutdownEvent pairs its eventfd with an atomic
 * flag for checks that do not wait. For the Asio way, watch must succeed before wait has a pair to
 * wait on.
 */
#include "vez/platform/driver_wait.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "read_wait_pair.hpp"

namespace vez::platform {

int last_error() { return errno; }

std::string error_text(int error) { return std::strerror(error); }

bool is_no_more_items(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Our driver library passes on the TUN descriptor's EBADFD: the device was deleted under it.
bool is_adapter_gone(int error) { return error == EBADFD; }

ShutdownEvent::ShutdownEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ShutdownEvent::~ShutdownEvent() {
  if (fd_ >= 0) close(fd_);
}

void ShutdownEvent::set() {
  // The flag is set before the write, so a thread woken by the descriptor already sees is_set() as
  // true.
  set_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Nothing here reads the counter back, so the descriptor stays readable and every later wait
  // sees the shutdown too.
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}

bool ShutdownEvent::is_set() const { return set_.load(std::memory_order_acquire); }

WaitOutcome wait_for_event_or_shutdown(void* read_wait_event, const ShutdownEvent& shutdown) {
  const int event = static_cast<int>(reinterpret_cast<std::intptr_t>(read_wait_event));
  if (event < 0 || shutdown.fd_ < 0) return WaitOutcome::Failed;
  for (;;) {
    pollfd fds[2] = {{shutdown.fd_, POLLIN, 0}, {event, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WaitOutcome::Failed;
    // Looked at first, so shutdown wins when both are ready.
    if (fds[0].revents != 0) return WaitOutcome::Shutdown;
    if (fds[1].revents & POLLIN) return WaitOutcome::EventSignalled;
    // An error or hang-up without readable data ends the wait; polling again would return at once
    // and spin.
    if (fds[1].revents != 0) return WaitOutcome::Failed;
  }
}

namespace {

// Starts the asynchronous wait for a descriptor to become readable (a signalled eventfd).
auto start_readable_wait = [](boost::asio::posix::stream_descriptor& descriptor, auto&& token) {
  return descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, std::forward<decltype(token)>(token));
};

}  // namespace

struct AsyncReadWait::Watched : detail::ReadWaitPair<boost::asio::posix::stream_descriptor> {
  using ReadWaitPair::ReadWaitPair;
};

AsyncReadWait::AsyncReadWait(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

AsyncReadWait::~AsyncReadWait() {
  if (watched_) watched_->close();
}

// On failure nothing is watched, as the old pair is already gone by then.
bool AsyncReadWait::watch(void* read_wait_event, const ShutdownEvent& shutdown) {
  if (watched_) {
    watched_->close();  // the pending shutdown wait of the old pair ends aborted
    watched_.reset();
  }
  const int event = static_cast<int>(reinterpret_cast<std::intptr_t>(read_wait_event));
  if (event < 0 || shutdown.fd_ < 0) return false;
  // Asio closes the descriptors it is given, so it gets duplicates; the originals stay with the
  // driver and the ShutdownEvent.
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
    // event_copy already belongs to `watched`, which closes it on return; closing it here too
    // would close it twice.
    close(shutdown_copy);
    return false;
  }
  detail::watch_shutdown(watched, start_readable_wait);
  watched_ = std::move(watched);
  return true;
}

bool AsyncReadWait::watching() const { return watched_ != nullptr; }

Task<WaitOutcome> AsyncReadWait::wait() { return detail::wait_on(watched_, start_readable_wait); }

void AsyncReadWait::cancel() {
  // Cancels only the wait on the read event; the shutdown descriptor is left alone and the pair
  // stays in place.
  if (watched_) watched_->event.cancel();
}

}  // namespace vez::platform
