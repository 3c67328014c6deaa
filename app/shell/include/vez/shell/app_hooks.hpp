#pragma once
// The desktop application's hooks: what the shell calls once it is set up, for the events of its
// window, its tray icon and menu, and of its event loop. All of them run on the main thread.
//
//   setup_app               once, when run() starts: the tray icon with its menu "Show VIZARA
//                           VEZ" and "Quit", the main window shown (restored and focused) unless
//                           the program starts in the background, and the console-control
//                           watcher.
//   handle_window_event     a resize undoes a maximize; a close request hides the window and is
//                           always prevented (closing never ends the program).
//   handle_tray_icon_event  a left click, at its release, shows the main window; nothing else.
//   handle_tray_menu_event  "show" shows the main window; "quit" destroys the windows and asks the
//                           application to exit with code 0; any other id nothing.
//   handle_run_event        at Exit: every window destroyed, then the stop routine waited for on
//                           the main thread; every other run event nothing.
// Window operations that fail (a window already gone) are ignored everywhere. The hooks are the
// same on every system: they work on the neutral desktop application (desktop_app.hpp).
#include <string_view>

#include "vez/shell/desktop_app.hpp"

namespace vez {

enum class WindowEvent { Resized, CloseRequested };
enum class RunEvent { ExitRequested, Exit };

// Fails only when the tray icon cannot be made (the shell treats that as fatal).
std::expected<void, std::string> setup_app(DesktopApp& app);
// True when the event's own outcome is prevented (the window is not closed).
bool handle_window_event(AppWindow& window, WindowEvent event);
void handle_tray_icon_event(DesktopApp& app, const TrayIconEvent& event);
void handle_tray_menu_event(DesktopApp& app, std::string_view id);
void handle_run_event(DesktopApp& app, RunEvent event);

}  // namespace vez
