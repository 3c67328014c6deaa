#pragma once
// The console-control watcher: the first SIGINT, SIGQUIT, SIGHUP or SIGTERM logs its line, runs
// the stop routine, waits until the logger has written out every line logged so far (at most as
// long as at the end through "Quit") and ends the process at once with exit code 0 (the exit path
// of "Quit" does not run, so the stop does not run twice). Later signals are ignored meanwhile.
//
// It runs on a thread of its own, so a busy main thread does not hold it up. The signal handlers
// only write the signal's number into a pipe; programs started later get the default handlers.
#include "vez/shell/command_handler.hpp"

#include <string_view>

namespace vez {

// The line logged at Info for a watched signal; empty for any other.
//   SIGINT  (Ctrl+C)         "Received Ctrl+C, disconnecting..."
//   SIGQUIT (Ctrl+\)         "Received Ctrl+Break, disconnecting..."
//   SIGHUP  (terminal gone)  "Received Console Close, disconnecting..."
//   SIGTERM (session end)    "Received Shutdown, disconnecting..."
std::string_view console_signal_text(int signal_number);

// Starts the watcher once per process; later calls do nothing. When the pipe, a handler or the
// thread cannot be set up, that signal (or all) keeps its default action and a Warn line says so.
void console_signal_watcher(StopRoutine stop);

}  // namespace vez
