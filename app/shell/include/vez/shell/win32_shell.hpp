#pragma once
// The desktop application on Win32.
//
//   main window   a top-level window made from the window record: its title, a content area of
//                 800 x 590 logical pixels scaled by the system's DPI, kept between the record's
//                 smallest and largest sizes (WM_GETMINMAXINFO), no maximize box, centred in the
//                 work area of the primary monitor, created hidden. Closing it (WM_CLOSE) goes to
//                 handle_window_event, which hides it; WM_SIZE reports a new size. Its web view
//                 fills it (web_view.hpp).
//   tray          a hidden top-level window of its own owns the notification-area icon
//                 (Shell_NotifyIconW, with the application's default icon and no tooltip) and its
//                 pop-up menu "Show VIZARA VEZ" / "Quit". The icon's messages come to it: the
//                 release of the left button is a left click, that of the right button opens the
//                 menu; the menu's choice arrives as WM_COMMAND with the item's id. When Explorer
//                 starts again (the broadcast "TaskbarCreated") the icon is added once more.
//   session end   the same window answers WM_QUERYENDSESSION with yes and, at WM_ENDSESSION,
//                 logs "Received Logoff, disconnecting..." or "Received Shutdown,
//                 disconnecting...", runs the stop routine and ends the process with code 0 (a
//                 program that has loaded user32 gets no console logoff or shutdown event).
//   loop          GetMessageW until exit(): then the run event Exit (the windows destroyed, the
//                 stop waited for) and the icon removed.
#include "vez/shell/desktop_app.hpp"
#include "vez/shell/web_view.hpp"

#include <windows.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vez {

// The tray icon's callback message, and the icon's id.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
inline constexpr UINT kTrayIconId = 1;
// Menu item ids: the index of the item in the menu, from 1.
inline constexpr UINT kFirstTrayCommand = 1;

class Win32Window final : public AppWindow {
 public:
  Win32Window(const WindowConfig& config, HICON icon);
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  bool exists() const override { return hwnd_ != nullptr; }
  void show() override;
  void hide() override;
  bool is_maximized() const override;
  void unmaximize() override;
  void destroy() override;

  HWND hwnd() const { return hwnd_; }
  // The record's sizes in this window's device pixels (the system's DPI over 96).
  SIZE content_size() const { return scaled(width_, height_); }
  SIZE min_content_size() const { return scaled(min_width_, min_height_); }
  SIZE max_content_size() const { return scaled(max_width_, max_height_); }
  // The window's whole size for a content size, with this window's frame.
  SIZE frame_size(SIZE content) const;

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  SIZE scaled(double width, double height) const;

  HWND hwnd_ = nullptr;
  double width_, height_, min_width_, min_height_, max_width_, max_height_;
  DWORD style_ = 0;
  DWORD ex_style_ = 0;
  std::wstring note_;
};

class Win32Shell final : public DesktopApp {
 public:
  // Fails when the context has no main window or a window cannot be made.
  static std::expected<std::unique_ptr<Win32Shell>, std::string> create(AppContext context, ShellHooks hooks,
                                                                      ShellOptions options);
  ~Win32Shell() override;

  int run() override;

  std::expected<void, std::string> add_tray(std::span<const TrayMenuItem> items, TrayCallbacks callbacks) override;
  void destroy_windows() override;
  void exit(int exit_code) override;
  Win32Window& main_window() override { return *window_; }

  // For tests and the web view.
  HWND tray_window() const { return tray_window_; }
  HMENU tray_menu() const { return menu_; }
  // The icon as last handed to the shell: whether Shell_NotifyIconW(NIM_ADD) succeeded.
  bool tray_icon_added() const { return icon_added_; }
  int tray_icon_adds() const { return icon_adds_; }
  WebView& web_view() { return *web_view_; }
  const PageHost& page_host() const { return *page_host_; }
  // Turns the message loop until nothing is waiting (for tests that run no loop of their own).
  static void pump_messages();

 private:
  Win32Shell(AppContext context, ShellHooks hooks, ShellOptions options);
  static LRESULT CALLBACK tray_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle_tray(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  bool add_icon();
  void remove_icon();
  void open_menu();
  void end_session(bool logoff);

  HICON icon_ = nullptr;
  std::unique_ptr<Win32Window> window_;
  std::unique_ptr<PageHost> page_host_;
  std::unique_ptr<WebView> web_view_;
  HWND tray_window_ = nullptr;
  HMENU menu_ = nullptr;
  std::vector<std::string> item_ids_;
  TrayCallbacks tray_callbacks_;
  UINT taskbar_created_ = 0;
  bool icon_added_ = false;
  int icon_adds_ = 0;
  int exit_code_ = 0;
};

// The application's default icon as a Windows icon (32-bit colour with its alpha).
HICON make_icon(const WindowIcon& icon);

}  // namespace vez
