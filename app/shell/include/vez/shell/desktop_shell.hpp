#pragma once
// The desktop application on GTK 3 and WebKitGTK: the main window with the page, the page's
// command bridge, the tray icon, and the exit and console-control handling.
//
//   create()  initialises GTK, registers the page scheme and creates the main window hidden with
//             its page loading (nothing is handled until run()).
//   run()     the desktop part of the setup (tray icon and menu, the window shown unless the
//             program starts in the background, the console-control watcher), then the event
//             loop until the tray's "Quit", then the exit: every window destroyed and the stop
//             routine waited for on the main thread. Returns the exit code (0).
//
// Window: closing hides it, never ends the program. Tray: a left click and "Show VIZARA VEZ"
// show the window (restored and focused), "Quit" destroys the windows and ends the loop.
#include "vez/context/app_context.hpp"
#include "vez/shell/invoke_handler.hpp"
#include "vez/shell/main_window.hpp"
#include "vez/shell/tray_icon.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

class PageBridge;

struct ShellHooks {
  std::shared_ptr<InvokeHandler> invoke;  // the page's commands
  StopRoutine stop;                       // the VPN stop, at exit and after a console signal
};

struct ShellOptions {
  bool background = false;       // "--minimized" or "--background": the window stays hidden
  bool developer_tools = false;  // the page's web inspector can be opened
  bool watch_console_signals = true;
  // Where the tray picture is written for an indicator host; tray_icon_folder() when not set.
  std::optional<std::filesystem::path> tray_icon_folder;
  // Where links to web sites go; open_in_default_browser when not set.
  std::function<void(const std::string& uri)> open_in_browser;
};

// The tray menu: ids and texts, in this order.
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayShowText = "Show VIZARA VEZ";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayQuitText = "Quit";

class DesktopShell {
 public:
  // Fails when GTK cannot start (no display) or the context has no main window.
  static std::expected<std::unique_ptr<DesktopShell>, std::string> create(AppContext context, ShellHooks hooks,
                                                                        ShellOptions options);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // The desktop part of the setup; run() calls it when it has not run yet. Runs once.
  void setup();
  int run();

  // What the tray's items do.
  void handle_tray_menu_item(std::string_view id);
  void show_main_window();
  void quit(int exit_code = 0);

  MainWindow& main_window() { return *main_window_; }
  TrayIcon* tray() { return tray_.get(); }
  const AppContext& context() const { return context_; }

 private:
  DesktopShell(AppContext context, ShellHooks hooks, ShellOptions options);

  AppContext context_;
  ShellHooks hooks_;
  ShellOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
  std::unique_ptr<MainWindow> main_window_;
  std::unique_ptr<TrayIcon> tray_;
  GMainLoop* loop_ = nullptr;
  bool set_up_ = false;
  int exit_code_ = 0;
};

}  // namespace vez
