#pragma once
// The desktop application on GTK 3 and WebKitGTK: the main window with the page, the page's
// command bridge, the tray icon, and the exit and console-control handling.
//
//   create()  initialises GTK, registers the page scheme and creates the main window hidden with
//             its page loading (nothing is handled until run()).
//   run()     setup_app (the desktop part of the setup), then the event loop until the tray's
//             "Quit", then the run event Exit: every window destroyed and the stop routine
//             waited for on the main thread. Returns the exit code (0).
//
// What the window, the tray and the exit do is in the hooks (app_hooks.hpp); this class holds
// the parts they work on.
#include "vez/context/app_context.hpp"
#include "vez/shell/app_hooks.hpp"
#include "vez/shell/command_handler.hpp"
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
  std::shared_ptr<CommandHandler> invoke;  // the page's commands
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

  int run();

  // For the hooks.
  // True the first time only: setup_app runs once.
  bool begin_setup();
  void set_tray(std::unique_ptr<TrayIcon> tray) { tray_ = std::move(tray); }
  // Shows the main window, restored and focused.
  void show_main_window();
  // Destroys every window (the page's bridge first); later calls do nothing.
  void destroy_windows();
  // Ends the event loop; run() then returns `exit_code`.
  void exit(int exit_code);

  MainWindow& main_window() { return *main_window_; }
  TrayIcon* tray() { return tray_.get(); }
  const AppContext& context() const { return context_; }
  const ShellHooks& hooks() const { return hooks_; }
  const ShellOptions& options() const { return options_; }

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
