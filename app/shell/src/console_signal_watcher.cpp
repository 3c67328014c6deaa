#include "vez/shell/console_signal_watcher.hpp"

#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/platform/console_watch.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vez {

void console_signal_watcher(StopRoutine stop) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;

  (void)platform::install_console_control_handler([stop = std::move(stop)](platform::ConsoleControlEvent event) {
    log::info(log::kClientTarget, "{}", platform::console_control_text(event));
    if (stop) stop();
    // The process ends without its destructors: the lines logged so far (the stop routine's
    // last among them) are out on standard output and in the log file first, within the same
    // bound as on the way out through "Quit".
    log::wait_until_written();
    std::fflush(nullptr);
    std::_Exit(0);
  });
}

}  // namespace vez
