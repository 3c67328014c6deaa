/*
 * Turns termination signals into a single call of a reaction on an ordinary thread. The signal
 * handler only writes the signal's number into a pipe; a detached thread reads it, maps it to an
 * event and runs the reaction, which is thereby free of the limits on code in signal handlers. The
 * pipe's write end is the one thing the handler shares with the rest.
 */
#include "vez/platform/console_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"

namespace vez::platform {
namespace {

struct WatchedSignal {
  int number;
  ConsoleControlEvent event;
};

constexpr std::array<WatchedSignal, 4> kWatchedSignals{{
    {SIGINT, ConsoleControlEvent::CtrlC},
    {SIGQUIT, ConsoleControlEvent::CtrlBreak},
    {SIGHUP, ConsoleControlEvent::Close},
    {SIGTERM, ConsoleControlEvent::Shutdown},
}};

// Stays -1 until install() has a pipe; atomic because the handler may read it on any thread at any
// moment.
std::atomic<int> signal_pipe_write{-1};

std::optional<ConsoleControlEvent> event_of_signal(int signal_number) {
  for (const WatchedSignal& watched : kWatchedSignals) {
    if (watched.number == signal_number) return watched.event;
  }
  return std::nullopt;
}

// Restricted to what a signal handler may do. errno is restored because the interrupted code may
// be about to read it, and the pipe's write end is non-blocking, so a full pipe cannot hang the
// handler.
void on_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe: one is enough
  }
  errno = saved_errno;
}

// The reaction runs once, for the first watched signal; later signals are still read from the pipe
// and dropped.
[[noreturn]] void watch(int read_fd, const std::function<void(ConsoleControlEvent)>& reaction) {
  bool reacted = false;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) {
      // The pipe cannot fail while the process holds both ends; should it, wait for ever as if no
      // signal ever came.
      for (;;) ::pause();
    }
    const auto event = event_of_signal(byte);
    if (!event || reacted) continue;
    reacted = true;
    if (reaction) reaction(*event);
  }
}

// The order matters: the pipe and its reader exist before the first handler is set, so no signal
// is caught without someone to react. If either cannot be made, the signals keep the behaviour
// they had.
bool install(std::function<void(ConsoleControlEvent)> reaction) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::warn(log::kClientTarget, "Console signals are not watched: {}", std::strerror(errno));
    return false;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  signal_pipe_write.store(fds[1]);

  try {
    std::thread([read_fd = fds[0], reaction = std::move(reaction)] { watch(read_fd, reaction); }).detach();
  } catch (const std::system_error& error) {
    log::warn(log::kClientTarget, "Console signals are not watched: {}", error.what());
    return false;
  }

  for (const WatchedSignal& watched : kWatchedSignals) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that support it resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    // A signal that cannot be watched is logged and the others are still installed; the result
    // stays true.
    if (::sigaction(watched.number, &action, nullptr) != 0) {
      log::warn(log::kClientTarget, "Signal {} is not watched: {}", watched.number, std::strerror(errno));
    }
  }
  return true;
}

}  // namespace

// Only the first call installs anything. Later calls drop their reaction and return the first
// call's result, and concurrent ones wait for it.
bool install_console_control_handler(std::function<void(ConsoleControlEvent)> reaction) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [&] { installed = install(std::move(reaction)); });
  return installed;
}

}  // namespace vez::platform
