#pragma once
// The console-control watcher: the first console-control event (vez/platform/console_watch.hpp:
// Ctrl+C, Ctrl+Break, the console or terminal gone, logoff, shutdown; on Linux SIGINT, SIGQUIT,
// SIGHUP and SIGTERM) logs its line, runs the stop routine, waits until the logger has written
// out every line logged so far (at most as long as at the end through "Quit") and ends the process
// at once with exit code 0 (the exit path of "Quit" does not run, so the stop does not run twice).
// Later events are ignored meanwhile.
//
// It runs on a thread of its own, so a busy main thread does not hold it up. Programs started
// later get the system's default handling.
#include "vez/shell/command_handler.hpp"

namespace vez {

// Starts the watcher once per process; later calls do nothing. When the system's watch cannot be
// set up, a Warn line says so and the events keep their default action.
void console_signal_watcher(StopRoutine stop);

}  // namespace vez
