#include "vez/shell/console_signal_watcher.hpp"

#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace vez {
namespace {

constexpr std::array<int, 4> kWatchedSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

std::atomic<int> signal_pipe_write{-1};

void on_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe: one is enough
  }
  errno = saved_errno;
}

[[noreturn]] void watch(int read_fd, const StopRoutine& stop) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) {
      // The pipe cannot fail while the process holds both ends; should it, wait for ever as if no
      // signal ever came.
      for (;;) ::pause();
    }
    const std::string_view text = console_signal_text(byte);
    if (text.empty()) continue;
    log::info(log::kClientTarget, "{}", text);
    if (stop) stop();
    // The process ends without its destructors: the lines logged so far (the stop routine's
    // last among them) are out on standard output and in the log file first, within the same
    // bound as on the way out through "Quit".
    log::wait_until_written();
    std::fflush(nullptr);
    ::_exit(0);
  }
}

}  // namespace

std::string_view console_signal_text(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "Received Ctrl+C, disconnecting...";
    case SIGQUIT: return "Received Ctrl+Break, disconnecting...";
    case SIGHUP: return "Received Console Close, disconnecting...";
    case SIGTERM: return "Received Shutdown, disconnecting...";
    default: return {};
  }
}

void console_signal_watcher(StopRoutine stop) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::warn(log::kClientTarget, "Console signals are not watched: {}", std::strerror(errno));
    return;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  signal_pipe_write.store(fds[1]);

  try {
    std::thread([read_fd = fds[0], stop = std::move(stop)] { watch(read_fd, stop); }).detach();
  } catch (const std::system_error& error) {
    log::warn(log::kClientTarget, "Console signals are not watched: {}", error.what());
    return;
  }

  for (const int signal_number : kWatchedSignals) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      log::warn(log::kClientTarget, "Signal {} is not watched: {}", signal_number, std::strerror(errno));
    }
  }
}

}  // namespace vez
