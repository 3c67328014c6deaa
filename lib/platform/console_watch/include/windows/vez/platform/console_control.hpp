#pragma once
// The Windows form of the console watch (vez/platform/console_watch.hpp): the handler that
// Windows calls, on a thread of its own, for Ctrl+C, Ctrl+Break, the console window's close, the
// user's logoff and the system's shutdown. For the close, logoff and shutdown events Windows ends
// the process anyway once the handler returns.
#include <optional>

#include "vez/platform/console_watch.hpp"

namespace vez::platform {

// The event of a control type as Windows gives it (CTRL_C_EVENT ...); none for any other.
std::optional<ConsoleControlEvent> console_control_event(unsigned long control_type);

// The handler routine as Windows calls it: true when the event is one of the five (it is then
// handled here), false to pass it on to the next handler.
bool handle_console_control(unsigned long control_type);

}  // namespace vez::platform
