/*
 * Turns a console control event into the message that announces the disconnect; the views refer to
 * string literals, so they never dangle.
 */
#include "vez/platform/console_watch.hpp"

namespace vez::platform {

std::string_view console_control_text(ConsoleControlEvent event) {
  switch (event) {
    case ConsoleControlEvent::CtrlC: return "Received Ctrl+C, disconnecting...";
    case ConsoleControlEvent::CtrlBreak: return "Received Ctrl+Break, disconnecting...";
    case ConsoleControlEvent::Close: return "Received Console Close, disconnecting...";
    case ConsoleControlEvent::Logoff: return "Received Logoff, disconnecting...";
    case ConsoleControlEvent::Shutdown: return "Received Shutdown, disconnecting...";
  }
  // Reached only by a value outside the cases above.
  return {};
}

}  // namespace vez::platform
