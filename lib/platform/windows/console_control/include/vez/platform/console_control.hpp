#pragma once
// Console-control events: the handler that Windows calls, on a thread of its own, for Ctrl+C,
// Ctrl+Break, the console window's close, the user's logoff and the system's shutdown.
//
// The first event runs the installed reaction on Windows' handler thread and does not return
// from it until the reaction has (the reaction is expected to end the process; for the close,
// logoff and shutdown events Windows ends it anyway once the handler returns). Events that come
// while a reaction runs are taken as handled and do nothing.
#include <functional>
#include <optional>
#include <string_view>

namespace vez::platform {

enum class ConsoleControlEvent { CtrlC, CtrlBreak, Close, Logoff, Shutdown };

// The event of a control type as Windows gives it (CTRL_C_EVENT ...); none for any other.
std::optional<ConsoleControlEvent> console_control_event(unsigned long control_type);

// The line logged at Info for an event: "Received Ctrl+C, disconnecting..." and so on.
std::string_view console_control_text(ConsoleControlEvent event);

// Installs the handler once per process with `reaction` (later calls keep the first reaction)
// and turns Ctrl+C handling back on for this process. False when Windows refuses the handler.
bool install_console_control_handler(std::function<void(ConsoleControlEvent)> reaction);

// The handler routine as Windows calls it: true when the event is one of the five (it is then
// handled here), false to pass it on to the next handler.
bool handle_console_control(unsigned long control_type);

}  // namespace vez::platform
