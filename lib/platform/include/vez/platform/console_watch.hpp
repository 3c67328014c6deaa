#pragma once
// Watching the console's control events: Ctrl+C, Ctrl+Break, the console (or terminal) gone, the
// user's logoff and the system's shutdown.
//   Linux    SIGINT (Ctrl+C), SIGQUIT (Ctrl+\, as Ctrl+Break), SIGHUP (the terminal gone, as the
//            console's close) and SIGTERM (the session's end, as the shutdown); there is no
//            logoff event of its own
//   Windows  the console-control handler (SetConsoleCtrlHandler)
//
// The first event runs the installed reaction on a thread other than the main one (Linux: the
// watcher's own thread, to which the signal handlers only pass the signal's number through a
// pipe; Windows: the thread Windows starts for the handler), which waits until the reaction has
// returned (it is expected to end the process). Events that come meanwhile or later do nothing.
#include <functional>
#include <string_view>

namespace vez::platform {

enum class ConsoleControlEvent { CtrlC, CtrlBreak, Close, Logoff, Shutdown };

// The line logged at Info for an event: "Received Ctrl+C, disconnecting..." and so on.
std::string_view console_control_text(ConsoleControlEvent event);

// Installs the watch once per process with `reaction` (later calls keep the first reaction).
// False when the system refuses it; what could not be set up is logged at Warn (on Linux a signal
// whose handler cannot be installed keeps its default action, and the others are watched).
bool install_console_control_handler(std::function<void(ConsoleControlEvent)> reaction);

}  // namespace vez::platform
