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
// the parts they work on, behind the neutral desktop application (desktop_app.hpp).
#include "vez/context/app_context.hpp"
#include "vez/shell/app_hooks.hpp"
#include "vez/shell/command_handler.hpp"
#include "vez/shell/desktop_app.hpp"
#include "vez/shell/main_window.hpp"
#include "vez/shell/tray_icon.hpp"
#include "vez/shell/web_view.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

class PageBridge;

class DesktopShell final : public DesktopApp {
 public:
  // Fails when GTK cannot start (no display) or the context has no main window.
  static std::expected<std::unique_ptr<DesktopShell>, std::string> create(AppContext context, ShellHooks hooks,
                                                                        ShellOptions options);
  ~DesktopShell() override;

  int run() override;

  // For the hooks.
  std::expected<void, std::string> add_tray(std::span<const TrayMenuItem> items, TrayCallbacks callbacks) override;
  void destroy_windows() override;
  void exit(int exit_code) override;
  void flush_display() override;

  MainWindow& main_window() override { return *main_window_; }
  TrayIcon* tray() { return tray_.get(); }

 private:
  DesktopShell(AppContext context, ShellHooks hooks, ShellOptions options);

  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<PageHost> page_host_;
  std::unique_ptr<PageBridge> bridge_;
  std::unique_ptr<MainWindow> main_window_;
  std::unique_ptr<TrayIcon> tray_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
};

}  // namespace vez
