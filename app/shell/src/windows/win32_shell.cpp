#include "vez/shell/win32_shell.hpp"

#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/platform/win32.hpp"
#include "vez/shell/app_hooks.hpp"
#include "vez/shell/stand_in_web_view.hpp"

#include <shellapi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vez {

void bind_main_thread();  // main_thread.cpp

namespace {

constexpr std::string_view kLogTarget = "shell::win32";
constexpr wchar_t kMainWindowClass[] = L"VizaraVezMainWindow";
constexpr wchar_t kTrayWindowClass[] = L"VizaraVezTrayWindow";

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

std::string last_error_text() { return platform::win32::error_text(GetLastError()); }

void open_in_default_browser(const std::string& uri) {
  const std::wstring wide = platform::win32::wide_from_utf8(uri);
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32; smaller values are error codes.
  if (result <= 32) log::warn(kLogTarget, "Could not open {} in the browser ({})", uri, result);
}

}  // namespace

// Builds an icon from RGBA pixels; the caller owns it and must call DestroyIcon. A side of zero or
// too little data gives null: 32 by 32 pixels need 32 * 32 * 4 = 4096 bytes.
HICON make_icon(const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // These masks put blue in the lowest byte of each 32-bit pixel, so in memory the order is blue,
  // green, red, alpha. That is why the loop below swaps bytes 0 and 2: 10 20 30 FF becomes 30 20
  // 10 FF.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < std::size_t{icon.width} * icon.height; ++i) {  // RGBA to BGRA
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  ICONINFO info{.fIcon = TRUE, .xHotspot = 0, .yHotspot = 0, .hbmMask = mask, .hbmColor = colour};
  HICON result = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are released here whether or not it succeeded.
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return result;
}

// The main window.

Win32Window::Win32Window(const WindowConfig& config, HICON icon)
    : width_(config.width),
      height_(config.height),
      min_width_(config.min_width.value_or(0)),
      min_height_(config.min_height.value_or(0)),
      max_width_(config.max_width.value_or(0)),
      max_height_(config.max_height.value_or(0)),
      note_(L"The page view (WebView2) is not part of this build.") {
  // The styles are kept in members because frame_size must calculate with the same ones the window
  // was made with.
  style_ = WS_OVERLAPPEDWINDOW;
  if (!config.maximizable) style_ &= ~WS_MAXIMIZEBOX;
  if (!config.minimizable) style_ &= ~WS_MINIMIZEBOX;
  if (!config.resizable) style_ &= ~WS_THICKFRAME;
  if (config.always_on_top) ex_style_ |= WS_EX_TOPMOST;
  if (config.skip_taskbar) ex_style_ |= WS_EX_TOOLWINDOW;

  WNDCLASSEXW window_class{.cbSize = sizeof(WNDCLASSEXW)};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance();
  window_class.hIcon = icon;
  window_class.hIconSm = icon;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Win32 takes a system colour as a class background in the form of its index plus one.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kMainWindowClass;
  RegisterClassExW(&window_class);  // a second registration fails harmlessly

  const std::wstring title = platform::win32::wide_from_utf8(config.title);
  // The last argument reaches window_proc at WM_NCCREATE, which sets hwnd_ before this call
  // returns, so messages sent during creation already find the object.
  hwnd_ = CreateWindowExW(ex_style_, kMainWindowClass, title.c_str(), style_, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance(), this);
  // The object then stays without a window: its methods do nothing, and Win32Shell::create learns
  // of it through exists().
  if (hwnd_ == nullptr) {
    log::error(kLogTarget, "Could not create the main window: {}", last_error_text());
    return;
  }
  // Created hidden; its size from its content area, then its place.
  const SIZE frame = frame_size(content_size());
  // The place stays 0, 0 when the window is not centred and the configuration lacks either
  // coordinate.
  int x = 0;
  int y = 0;
  if (config.center) {
    MONITORINFO monitor{.cbSize = sizeof(MONITORINFO)};
    if (GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
      const RECT& work = monitor.rcWork;
      // Centred in the work area, which leaves out the taskbar: an area from 0 to 1920 and a frame
      // 800 wide give x = 560. Adding work.left keeps this right on a monitor that does not begin
      // at 0.
      x = work.left + (work.right - work.left - frame.cx) / 2;
      y = work.top + (work.bottom - work.top - frame.cy) / 2;
    }
  } else if (config.x && config.y) {
    x = static_cast<int>(*config.x);
    y = static_cast<int>(*config.y);
  }
  SetWindowPos(hwnd_, nullptr, x, y, frame.cx, frame.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  // Greying the system menu's entry also disables the close button in the title bar.
  if (!config.closable) EnableMenuItem(GetSystemMenu(hwnd_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  if (icon != nullptr) {
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  if (config.visible) show();
}

Win32Window::~Win32Window() { destroy(); }

// Turns sizes in units of 96 per inch into pixels at the window's DPI: 800 by 600 at 144 DPI has
// the scale 1.5 and gives 1200 by 900. Before the window exists the system's DPI is used, and 96
// if that is unknown.
SIZE Win32Window::scaled(double width, double height) const {
  const UINT dpi = hwnd_ != nullptr ? GetDpiForWindow(hwnd_) : GetDpiForSystem();
  const double scale = (dpi != 0 ? dpi : 96) / 96.0;
  return SIZE{static_cast<LONG>(std::lround(width * scale)), static_cast<LONG>(std::lround(height * scale))};
}

// Adds borders and title bar to a content size, since Win32 sizes and track limits are for the
// outer frame. If the DPI-aware call fails, the plain one is used.
SIZE Win32Window::frame_size(SIZE content) const {
  RECT rect{0, 0, content.cx, content.cy};
  const UINT dpi = hwnd_ != nullptr ? GetDpiForWindow(hwnd_) : GetDpiForSystem();
  if (!AdjustWindowRectExForDpi(&rect, style_, FALSE, ex_style_, dpi != 0 ? dpi : 96)) {
    AdjustWindowRectEx(&rect, style_, FALSE, ex_style_);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

void Win32Window::show() {
  if (hwnd_ == nullptr) return;
  ShowWindow(hwnd_, SW_SHOW);
  // SW_SHOW leaves a minimised window minimised, so it needs restoring before it can take the
  // focus.
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  SetForegroundWindow(hwnd_);
  SetFocus(hwnd_);
}

void Win32Window::hide() {
  if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_HIDE);
}

bool Win32Window::is_maximized() const { return hwnd_ != nullptr && IsZoomed(hwnd_) != FALSE; }

void Win32Window::unmaximize() {
  if (hwnd_ != nullptr && IsZoomed(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
}

// Can be called again, as the destructor does after destroy_windows: the second call finds hwnd_
// null. DestroyWindow works only on the thread that created the window.
void Win32Window::destroy() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);  // WM_DESTROY clears hwnd_
}

LRESULT CALLBACK Win32Window::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    // Stored in the window so that later messages, which do not carry the creation argument, find
    // their object.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);  // before WM_NCCREATE
  return self->handle(hwnd, message, wparam, lparam);
}

LRESULT Win32Window::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      // The limits are configured for the content at 96 DPI and converted on each request, so they
      // follow the window to a monitor with another DPI. A single missing minimum counts as 0.
      if (min_width_ > 0 || min_height_ > 0) {
        const SIZE frame = frame_size(scaled(min_width_, min_height_));
        limits->ptMinTrackSize = POINT{frame.cx, frame.cy};
      }
      if (max_width_ > 0 || max_height_ > 0) {
        // A maximum given for one side only leaves the other practically open: a width of 800
        // without a height is converted as 800 by 100000.
        const SIZE frame = frame_size(scaled(max_width_ > 0 ? max_width_ : 1e5, max_height_ > 0 ? max_height_ : 1e5));
        limits->ptMaxTrackSize = POINT{frame.cx, frame.cy};
      }
      return 0;
    }
    case WM_CLOSE:
      // A true result means the close was dealt with and the window stays; otherwise
      // DefWindowProcW destroys it.
      if (handle_window_event(*this, WindowEvent::CloseRequested)) return 0;
      break;
    case WM_SIZE:
      (void)handle_window_event(*this, WindowEvent::Resized);
      return 0;
    case WM_PAINT: {
      // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      RECT client;
      GetClientRect(hwnd, &client);
      DrawTextW(dc, note_.c_str(), -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_DESTROY:
      // The window can go without destroy() being called, by a default close for instance, so the
      // handle is cleared here for each way it ends.
      hwnd_ = nullptr;
      return 0;
    case WM_NCDESTROY:
      // The last message a window gets; after it no message may reach this object through the
      // stored pointer.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The application.

std::expected<std::unique_ptr<Win32Shell>, std::string> Win32Shell::create(AppContext context, ShellHooks hooks,
                                                                         ShellOptions options) {
  // The constructor reads windows.front(), so an empty list must be turned away before it runs.
  if (context.windows.empty()) return std::unexpected(std::string("the application context has no window"));
  if (!hooks.invoke) return std::unexpected(std::string("no command handler"));
  std::unique_ptr<Win32Shell> shell(new Win32Shell(std::move(context), std::move(hooks), std::move(options)));
  // The constructor cannot return an error, so its results are checked afterwards; on failure the
  // unique_ptr tears down what was built.
  if (!shell->window_->exists()) return std::unexpected("cannot create the main window: " + last_error_text());
  if (shell->tray_window_ == nullptr) return std::unexpected("cannot create the tray's window: " + last_error_text());
  return shell;
}

Win32Shell::Win32Shell(AppContext context, ShellHooks hooks, ShellOptions options)
    : DesktopApp(std::move(context), std::move(hooks), std::move(options)) {
  // Comes first because run_on_main_thread drops work as long as no window is bound, and because
  // the binding takes the calling thread as the main one.
  bind_main_thread();
  icon_ = make_icon(context_.default_window_icon);
  const WindowConfig& config = context_.windows.front();
  window_ = std::make_unique<Win32Window>(config, icon_);
  // The view created next works through this host, so the host has to exist before it. The
  // caller's browser function takes precedence over the default one.
  page_host_ = std::make_unique<PageHost>(context_.page_files, hooks_.invoke,
                                          options_.open_in_browser ? options_.open_in_browser : open_in_default_browser);
  web_view_ = std::make_unique<StandInWebView>(*page_host_);
  web_view_->load_start_page(config.url);

  WNDCLASSEXW window_class{.cbSize = sizeof(WNDCLASSEXW)};
  window_class.lpfnWndProc = tray_proc;
  window_class.hInstance = instance();
  window_class.lpszClassName = kTrayWindowClass;
  RegisterClassExW(&window_class);
  // A top-level window, never shown: a message-only window gets no broadcasts ("TaskbarCreated",
  // the session's end).
  tray_window_ = CreateWindowExW(0, kTrayWindowClass, L"VIZARA VEZ", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                 instance(), this);
  // The message number is assigned at run time, so handle_tray compares it in an if and not as a
  // switch case.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated program still hears a new Explorer of the user's own rights.
  if (tray_window_ != nullptr && taskbar_created_ != 0) {
    ChangeWindowMessageFilterEx(tray_window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  }
}

// The order matters: the notification icon is identified by tray_window_ and must go before it,
// and icon_ is destroyed only after the window that shows it.
Win32Shell::~Win32Shell() {
  remove_icon();
  if (web_view_) web_view_->close();
  window_.reset();
  if (tray_window_ != nullptr) DestroyWindow(tray_window_);
  if (menu_ != nullptr) DestroyMenu(menu_);
  if (icon_ != nullptr) DestroyIcon(icon_);
}

// Builds the menu so that a command number leads back to its id: the third item, i = 2, gets
// kFirstTrayCommand + 2 and its id is item_ids_[2]. A menu that cannot be built is an error, an
// icon that cannot be added yet is not.
std::expected<void, std::string> Win32Shell::add_tray(std::span<const TrayMenuItem> items, TrayCallbacks callbacks) {
  menu_ = CreatePopupMenu();
  if (menu_ == nullptr) return std::unexpected("cannot create the tray menu: " + last_error_text());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::wstring text = platform::win32::wide_from_utf8(items[i].text);
    // Appended before its id is stored, so item_ids_ holds only entries that are in the menu.
    if (!AppendMenuW(menu_, MF_STRING | MF_ENABLED, kFirstTrayCommand + i, text.c_str())) {
      return std::unexpected("cannot create the tray menu's item " + items[i].id + ": " + last_error_text());
    }
    item_ids_.push_back(items[i].id);
  }
  tray_callbacks_ = std::move(callbacks);
  // At a start with the user's logon the taskbar may not be there yet: the icon is then added
  // when Explorer announces it ("TaskbarCreated").
  if (!add_icon()) log::warn(kLogTarget, "The tray icon could not be added yet; it is added when the taskbar starts");
  return {};
}

bool Win32Shell::add_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = tray_window_;
  data.uID = kTrayIconId;
  // Without a picture the icon is still added and still reports the mouse; the flag tells Windows
  // whether hIcon counts.
  data.uFlags = NIF_MESSAGE | (icon_ != nullptr ? NIF_ICON : 0);
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon_;
  // Counts attempts, including those that fail.
  ++icon_adds_;
  icon_added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return icon_added_;
}

void Win32Shell::remove_icon() {
  // Makes a second call harmless: run removes the icon at its end and the destructor calls this
  // again.
  if (!icon_added_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = tray_window_;
  data.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  icon_added_ = false;
}

void Win32Shell::open_menu() {
  if (menu_ == nullptr) return;
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only while its owner is the foreground window.
  SetForegroundWindow(tray_window_);
  TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, tray_window_, nullptr);
  // An empty message after the menu closes makes the tray window's queue run once more; without it
  // the next menu may close as soon as it opens.
  PostMessageW(tray_window_, WM_NULL, 0, 0);
}

// Does not return. The stop hook runs first, while the program is still whole, because _Exit runs
// no destructors and no exit handlers; for the same reason the log and the C streams are flushed
// by hand.
void Win32Shell::end_session(bool logoff) {
  log::info(log::kClientTarget, "{}",
            logoff ? "Received Logoff, disconnecting..." : "Received Shutdown, disconnecting...");
  if (hooks_.stop_before_system_end) hooks_.stop_before_system_end();
  // As after a console-control event: the lines logged so far are out, then the process ends at
  // once (the system ends it after this message anyway).
  log::wait_until_written();
  std::fflush(nullptr);
  std::_Exit(0);
}

LRESULT CALLBACK Win32Shell::tray_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Win32Shell*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle_tray(hwnd, message, wparam, lparam);
}

LRESULT Win32Shell::handle_tray(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kTrayCallbackMessage) {
    TrayIconEvent event;
    // The low word of lparam holds the mouse message that happened on the icon.
    switch (LOWORD(lparam)) {
      case WM_LBUTTONDOWN: event = {TrayMouseButton::Left, false}; break;
      case WM_LBUTTONUP: event = {TrayMouseButton::Left, true}; break;
      case WM_RBUTTONDOWN: event = {TrayMouseButton::Right, false}; break;
      case WM_RBUTTONUP: event = {TrayMouseButton::Right, true}; break;
      case WM_MBUTTONDOWN: event = {TrayMouseButton::Middle, false}; break;
      case WM_MBUTTONUP: event = {TrayMouseButton::Middle, true}; break;
      default: return 0;  // the pointer's moves, double clicks
    }
    if (tray_callbacks_.icon_event) tray_callbacks_.icon_event(event);
    // The menu opens on release, after the callback has heard of the click, and this call lasts
    // until the menu is closed.
    if (event.button == TrayMouseButton::Right && event.released) open_menu();
    return 0;
  }
  // The test against 0 matters: if registering the message had failed, the number 0 would match
  // the WM_NULL that open_menu posts.
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    icon_added_ = false;  // the new taskbar holds no icon of ours
    // A null menu means add_tray has not run yet, and then there is no icon to put back.
    if (menu_ != nullptr) add_icon();
    return 0;
  }
  switch (message) {
    case WM_COMMAND: {
      const UINT command = LOWORD(wparam);
      // A high word of 0 marks a menu choice. The lower bound is tested before the subtraction,
      // which is unsigned and would wrap for a smaller command.
      if (HIWORD(wparam) == 0 && command >= kFirstTrayCommand && command - kFirstTrayCommand < item_ids_.size()) {
        // A copy, so the callback's text stays valid even if item_ids_ changes while it runs.
        const std::string id = item_ids_[command - kFirstTrayCommand];
        if (tray_callbacks_.menu_item) tray_callbacks_.menu_item(id);
      }
      return 0;
    }
    case WM_QUERYENDSESSION:
      return TRUE;  // the stop runs at the end itself
    case WM_ENDSESSION:
      // A wparam of FALSE says the session's end was called off, and the program carries on.
      if (wparam != FALSE) end_session((static_cast<DWORD>(lparam) & ENDSESSION_LOGOFF) != 0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Handles the messages already waiting and returns without blocking when the queue is empty.
void Win32Shell::pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

int Win32Shell::run() {
  // Set-up runs before the loop; if it fails, the loop never starts, no Exit event is sent and the
  // result is 1.
  if (auto set_up = setup_app(*this); !set_up) {
    log::error(kLogTarget, "Setting up the application failed: {}", set_up.error());
    return 1;
  }
  MSG message;
  // GetMessageW gives 0 for the quit message and -1 for an error, and the comparison ends the loop
  // on both.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  handle_run_event(*this, RunEvent::Exit);
  remove_icon();
  return exit_code_;
}

// The window's object and the tray window stay, so the tray icon and the message loop go on
// working.
void Win32Shell::destroy_windows() {
  if (web_view_) web_view_->close();
  window_->destroy();
}

// Only asks for the end: the quit message is queued, this returns, and run leaves its loop later
// with the stored code. PostQuitMessage acts on the calling thread's queue, so this must be called
// on the thread that is in run.
void Win32Shell::exit(int exit_code) {
  exit_code_ = exit_code;
  handle_run_event(*this, RunEvent::ExitRequested);
  PostQuitMessage(exit_code);
}

std::expected<std::unique_ptr<DesktopApp>, std::string> create_desktop_app(AppContext context, ShellHooks hooks,
                                                                          ShellOptions options) {
  auto shell = Win32Shell::create(std::move(context), std::move(hooks), std::move(options));
  if (!shell) return std::unexpected(std::move(shell.error()));
  return std::unique_ptr<DesktopApp>(std::move(*shell));
}

}  // namespace vez
