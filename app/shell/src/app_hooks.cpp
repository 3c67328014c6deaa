#include "vez/shell/app_hooks.hpp"

#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/shell/console_signal_watcher.hpp"

#include <array>
#include <memory>
#include <string>

namespace vez {

std::expected<void, std::string> setup_app(DesktopApp& app) {
  if (!app.begin_setup()) return {};
  const ShellOptions& options = app.options();

  const std::array<TrayMenuItem, 2> items = {TrayMenuItem{std::string(kTrayShowId), std::string(kTrayShowText)},
                                             TrayMenuItem{std::string(kTrayQuitId), std::string(kTrayQuitText)}};
  auto tray = app.add_tray(
      items, TrayCallbacks{.icon_event = [&app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); },
                           .menu_item = [&app](std::string_view id) { handle_tray_menu_event(app, id); }});
  if (!tray) return tray;

  if (options.background) {
    log::info(log::kClientTarget, "Application launched in background (minimized to system tray).");
  } else {
    app.show_main_window();
  }
  if (options.watch_console_signals) console_signal_watcher(app.hooks().stop_before_system_end);
  return {};
}

bool handle_window_event(AppWindow& window, WindowEvent event) {
  switch (event) {
    case WindowEvent::Resized:
      if (window.is_maximized()) window.unmaximize();
      return false;
    case WindowEvent::CloseRequested:
      window.hide();
      return true;
  }
  return false;
}

void handle_tray_icon_event(DesktopApp& app, const TrayIconEvent& event) {
  if (event.button == TrayMouseButton::Left && event.released) app.show_main_window();
}

void handle_tray_menu_event(DesktopApp& app, std::string_view id) {
  if (id == kTrayQuitId) {
    app.destroy_windows();
    app.exit(0);
  } else if (id == kTrayShowId) {
    app.show_main_window();
  }
}

void handle_run_event(DesktopApp& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // No window outlives the loop, and the process ends only once the VPN is stopped and the server
  // told. The main thread now waits for the stop without turning the loop: send the window's end
  // to the display first, so that it is gone from the screen at once.
  app.destroy_windows();
  app.flush_display();
  if (app.hooks().stop) app.hooks().stop();
}

}  // namespace vez
