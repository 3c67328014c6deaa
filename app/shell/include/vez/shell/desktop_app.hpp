#pragma once
// The desktop application as the hooks (app_hooks.hpp) see it, the same on every system: the main
// window, the tray icon with its menu, the end of the event loop, and what the program handed in
// at start. Behind it: GTK 3 and WebKitGTK on Linux (desktop_shell.hpp), Win32 on Windows
// (win32_shell.hpp). Every call is made on the main thread, the one that runs the event loop.
#include "vez/context/app_context.hpp"
#include "vez/shell/command_handler.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vez {

struct ShellHooks {
  std::shared_ptr<CommandHandler> invoke;  // the page's commands
  StopRoutine stop;                       // the VPN stop, at exit and after a console signal
  // The same stop within the time that the system gives a process it is about to end (the
  // console closed, the user's logoff, shutdown: about 5 s on Windows); `stop` when not set.
  StopRoutine stop_before_system_end;
};

struct ShellOptions {
  bool background = false;       // "--minimized" or "--background": the window stays hidden
  bool developer_tools = false;  // the page's web inspector can be opened
  bool watch_console_signals = true;
  // Where the tray picture is written for an indicator host (Linux); tray_icon_folder() when
  // not set.
  std::optional<std::filesystem::path> tray_icon_folder;
  // Where links to web sites go; the system's default browser when not set.
  std::function<void(const std::string& uri)> open_in_browser;
};

// The tray menu: ids and texts, in this order.
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayShowText = "Show VIZARA VEZ";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayQuitText = "Quit";

struct TrayMenuItem {
  std::string id;
  std::string text;
};

enum class TrayMouseButton { Left, Middle, Right, Other };

// A mouse event on the icon.
struct TrayIconEvent {
  TrayMouseButton button = TrayMouseButton::Other;
  bool released = false;  // the release of a click (not its press)
};

struct TrayCallbacks {
  std::function<void(const TrayIconEvent& event)> icon_event;
  std::function<void(std::string_view id)> menu_item;  // the clicked item's id
};

// The program's one window. Every operation does nothing once the window is destroyed.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual bool exists() const = 0;
  // Shows the window, restores it when minimized and gives it the input focus.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool is_maximized() const = 0;
  virtual void unmaximize() = 0;
  virtual void destroy() = 0;
};

class DesktopApp {
 public:
  virtual ~DesktopApp() = default;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // setup_app, the event loop until exit() is asked for, then the run event Exit. Returns the
  // exit code asked for.
  virtual int run() = 0;

  // True the first time only: setup_app runs once.
  bool begin_setup() { return !std::exchange(set_up_, true); }
  // The tray icon with the application's default icon and this menu; a failure ends the setup.
  virtual std::expected<void, std::string> add_tray(std::span<const TrayMenuItem> items,
                                                    TrayCallbacks callbacks) = 0;
  // Shows the main window, restored and focused.
  virtual void show_main_window() { main_window().show(); }
  // Destroys every window (the page's bridge first); later calls do nothing.
  virtual void destroy_windows() = 0;
  // Ends the event loop; run() then returns `exit_code`.
  virtual void exit(int exit_code) = 0;
  // Hands what the window system still has to do (a destroyed window's end) to it at once: the
  // main thread is about to wait without turning the event loop.
  virtual void flush_display() {}

  virtual AppWindow& main_window() = 0;
  const AppContext& context() const { return context_; }
  const ShellHooks& hooks() const { return hooks_; }
  const ShellOptions& options() const { return options_; }

 protected:
  // Every way out (the run event Exit, a console-control event, the end of the user's session)
  // runs the one stop routine once: a second caller waits until the first one has finished.
  DesktopApp(AppContext context, ShellHooks hooks, ShellOptions options)
      : context_(std::move(context)), hooks_(std::move(hooks)), options_(std::move(options)) {
    auto flag = std::make_shared<std::once_flag>();
    if (!hooks_.stop_before_system_end) hooks_.stop_before_system_end = hooks_.stop;
    for (StopRoutine* routine : {&hooks_.stop, &hooks_.stop_before_system_end}) {
      if (*routine) *routine = [flag, stop = std::move(*routine)] { std::call_once(*flag, stop); };
    }
  }

  AppContext context_;
  ShellHooks hooks_;
  ShellOptions options_;

 private:
  bool set_up_ = false;
};

// This system's desktop application: fails when the window system cannot be reached or the
// context has no main window. Its window is created hidden with its page loading; nothing is
// handled until run().
std::expected<std::unique_ptr<DesktopApp>, std::string> create_desktop_app(AppContext context, ShellHooks hooks,
                                                                          ShellOptions options);

}  // namespace vez
