#include "vez/platform/driver_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vez::platform {

int last_error() { return errno; }

std::string error_text(int error) { return std::strerror(error); }

bool is_no_more_items(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

ShutdownEvent::ShutdownEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ShutdownEvent::~ShutdownEvent() {
  if (fd_ >= 0) close(fd_);
}

void ShutdownEvent::set() {
  set_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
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
    if (fds[0].revents != 0) return WaitOutcome::Shutdown;
    if (fds[1].revents & POLLIN) return WaitOutcome::EventSignalled;
    if (fds[1].revents != 0) return WaitOutcome::Failed;
  }
}

}  // namespace vez::platform
